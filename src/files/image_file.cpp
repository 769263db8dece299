#include "image_file.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "files/console.h"
#include "files/file_system.h"
#include "files/signals.h"

namespace fs = std::filesystem;

std::size_t expected_image_length(const char* name) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_from_argument(name), error);
    return error || size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(size);
}

namespace {

// Reads the header of a file of `length` bytes into `image`, or the whole
// file where its first size field is shorter than the file: it may begin a
// set of disks, whose headers lie all through it.
bool read_headers(native_handle file, std::size_t length, image_buffer& image) {
    const std::size_t header = length < HEADER_SIZE ? length : HEADER_SIZE;
    if (!read_up_to(file, 0, image.bytes.get(), header, image.length) || image.length != header) return false;
    const std::uint32_t first_disk = read_disk_size(image, whole_image(image));
    if (first_disk < HEADER_SIZE || first_disk >= length) return true;
    std::size_t rest = 0;
    const bool read =
        read_up_to(file, header, image.bytes.get() + header, length - header, rest) && rest == length - header;
    image.length = length;
    return read;
}

}  // namespace

input_image output_file::read_input(std::FILE* in, image_buffer& image) {
    if (!is_clone()) return read_image(in, image);
    input_image input;
    input.identity = identify_open_file(in);
    input.bytes = image.bytes.get();
    // The clone is the input as it was at one moment, and keeps every byte
    // past the header: only its length and its header are read.
    const entry_info clone = look_up_open(clone_.handle());
    if (clone.kind != entry_kind::regular) return input;
    input.length = clone.size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(clone.size);
    input.more_data = clone.size > IMAGE_CAPACITY;
    input.read_ok = read_headers(clone_.handle(), input.length, image);
    input.disks = image.length == input.length ? find_disks(image) : std::vector<disk_span>{{0, input.length}};
    return input;
}

input_image read_image(std::FILE* in, image_buffer& image) {
    input_image input;
    input.identity = identify_open_file(in);
    input.bytes = image.bytes.get();
    // Unbuffered: the image goes straight into the buffer in one request.
    std::setvbuf(in, nullptr, _IONBF, 0);
    image.length = std::fread(image.bytes.get(), 1, IMAGE_CAPACITY, in);
    if (image.length == IMAGE_CAPACITY && std::ferror(in) == 0) {
        unsigned char probe = 0;
        input.more_data = std::fread(&probe, 1, 1, in) == 1;
    }
    input.length = image.length;
    input.read_ok = std::ferror(in) == 0;
    input.disks = find_disks(image);
    return input;
}

namespace {

// Links are followed so that the file a link names is replaced and the link
// stays a link.  As many links are followed as the system follows; a loop,
// a longer chain, or a link that may not be followed names no file.
// `last_link` is the last link of the chain, empty where there was none.
bool resolve_links(fs::path path, fs::path& resolved, fs::path& last_link) {
    constexpr int MAX_LINK_HOPS = 40;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        bool is_link = false;
        fs::path target;
        if (!read_link(path, is_link, target)) break;
        if (!is_link) {
            resolved = std::move(path);
            return true;
        }
        if (hop == MAX_LINK_HOPS) break;
        last_link = path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return false;
}

// An entry of the output's folder as it was looked at, once, with a handle
// on that very entry that every later question about it is asked of.
struct looked_at {
    native_handle handle = NO_HANDLE;
    entry_info info;

    looked_at(const output_folder& folder, const fs::path& name) : info(look_up_entry(folder, name, &handle)) {}
    looked_at(const looked_at&) = delete;
    looked_at& operator=(const looked_at&) = delete;
    ~looked_at() {
        if (handle != NO_HANDLE) close_file(handle);
    }

    bool exists() const { return info.kind == entry_kind::regular; }
};

// Where the output goes: a name in its folder.
struct place {
    const output_folder& folder;
    const fs::path& name;
};

// Whether the regular file `seen` there has gone, or another has taken its
// place, or it has changed since (its length or its change time).
bool taken_over(const place& at, const entry_info& seen) {
    if (seen.kind != entry_kind::regular) return false;
    const entry_info now = look_up_entry(at.folder, at.name);
    if (now.kind == entry_kind::absent) return true;
    return now.kind == entry_kind::regular && (!same_file(now.identity, seen.identity) || now.size != seen.size ||
                                               (now.changed != 0 && seen.changed != 0 && now.changed != seen.changed));
}

// Whether the name is still what it was looked at as, as far as replacing
// it goes: no link, folder or device has taken its place.  (Another run's
// complete image may have; it is replaced like the file it replaced.)
bool still_replaceable(const place& at) {
    const entry_kind now = look_up_entry(at.folder, at.name).kind;
    return now == entry_kind::regular || now == entry_kind::absent;
}

// A device or FIFO takes the image where it is, once it is known to be the
// one that was looked at; it is not flushed (a pipe cannot be).  It is
// opened without following a link, but for `write_access::descriptor`.
save_status write_device(const place& at, const file_identity& seen, const image_buffer& image,
                         write_access access = write_access::shared) {
    native_handle file = NO_HANDLE;
    if (open_for_writing(at.folder, at.name, access, file) != io_status::ok) return save_status::cannot_open;
    // Where the system tells which file a device is, it must be that one.
    if (seen.known && !same_file(look_up_open(file).identity, seen)) {
        close_file(file);
        return save_status::cannot_open;
    }
    const bool written = write_at(file, WRITE_IN_SEQUENCE, image.bytes.get(), image.length);
    const bool closed = close_file(file);
    return written && closed ? save_status::saved : save_status::cannot_write;
}

// `not_made`: no temporary file could be made, for another reason than
// permission; `failed`: one was made, and writing or replacing failed;
// `refused`: the folder does not allow it for lack of permission;
// `moved`: the target turned into something that is not replaced.
enum class replacement { done, not_made, failed, refused, moved };

// Writes each disk's header from `bytes`, from its media code on (what a
// conversion changes), in disk order.  On a failure the headers written so
// far, and the one that failed, are put back as `old` has them and the file
// is flushed, so that what lasts is the file as it was; false all the same.
// Where a header cannot be put back, the others still are, and the file is
// flushed as it is then: the run fails either way.
bool write_headers(native_handle file, const std::uint8_t* bytes, const std::uint8_t* old,
                   const std::vector<disk_span>& disks) {
    constexpr std::size_t CHANGED = HEADER_SIZE - MEDIA_TYPE_OFFSET;
    for (std::size_t d = 0; d < disks.size(); ++d) {
        const std::size_t at = disks[d].offset + MEDIA_TYPE_OFFSET;
        if (write_at(file, at, bytes + at, CHANGED)) continue;
        if (old == nullptr) return false;
        for (std::size_t back = 0; back <= d; ++back) {
            const std::size_t from = disks[back].offset + MEDIA_TYPE_OFFSET;
            write_at(file, from, old + from, CHANGED);  // each one that can be is put back
        }
        flush_outside_namings(file);
        return false;
    }
    return true;
}

// A save that may stop before the flush of its temporary file, for the
// caller to flush it with others': the file to use where it is not a clone,
// and, once the save has stopped there, what the output's name was.
struct deferral {
    temporary_file* file = nullptr;
    bool left = false;
    entry_info existing;

    // Whether a save of `temp` stops at its flush: only a file without a
    // name, which nothing can find before it takes its place.
    bool stops_before_flush(const temporary_file& temp) const { return temp.name().empty(); }
};

// Gives a temporary file what makes it the output, then its bytes: a
// replaced file's properties before any byte (they are read from the
// replaced file itself), a new output's bits once it holds the image.
// Then flushes it, unless `flush` is false.  A clone, which holds the input
// already, is given only the headers of `clone_disks`.
bool fill(temporary_file& temp, const place& at, const looked_at& existing, const image_buffer& image,
          const std::vector<disk_span>* clone_disks = nullptr, bool flush = true) {
    const native_handle file = temp.handle();
    if (existing.exists() && !give_final_attributes(file, at.folder, at.name, existing.info, existing.handle)) {
        return false;
    }
    const bool written = clone_disks != nullptr ? write_headers(file, image.bytes.get(), nullptr, *clone_disks)
                                                : write_at(file, 0, image.bytes.get(), image.length);
    if (!written) return false;
    if (temp.is_private() && !existing.exists()) give_new_file_bits(file, at.folder);
    return !flush || flush_outside_namings(file);
}

// Puts the filled temporary file in the target's place, durably.
replacement commit(temporary_file& temp, const place& at, const entry_info& existing) {
    if (!still_replaceable(at)) return replacement::moved;
    switch (temp.commit(at.name, existing)) {
        case io_status::ok: return replacement::done;
        case io_status::denied: return replacement::refused;
        default: return replacement::failed;
    }
}

// The safe way: a complete temporary file, flushed to stable storage, then
// renamed over the target.  A failure anywhere removes it and leaves the
// target as it was.  With `later`, a file without a name is left unflushed
// in `later->file` instead, and counts as done.
replacement replace_through_temporary(const place& at, const looked_at& existing, const image_buffer& image,
                                      deferral* later) {
    if (folder_refuses_renames(at.folder)) return replacement::refused;
    temporary_file own;
    temporary_file& temp = later != nullptr ? *later->file : own;
    switch (temp.make(at.folder, existing.exists() ? file_use::replacement : file_use::new_output)) {
        case io_status::ok: break;
        case io_status::denied: return replacement::refused;
        case io_status::full: return replacement::failed;  // a full disk, for a new output too
        default: return replacement::not_made;
    }
    // The whole image is written (a clone's blocks are already there); a
    // file of a few blocks gains nothing from the hint, and pays for it.
    constexpr std::size_t HINT_WORTH_IT = std::size_t{64} << 10;
    if (image.length > HINT_WORTH_IT) hint_room(temp.handle(), image.length);
    const bool stop = later != nullptr && later->stops_before_flush(temp);
    if (!fill(temp, at, existing, image, nullptr, !stop)) return replacement::failed;
    if (stop) {
        later->left = true;
        later->existing = existing.info;
        return replacement::done;
    }
    return commit(temp, at, existing.info);
}

// Whether the open file still holds the input exactly as it was read, as
// far as a conversion in place reads and writes it: the same file, of the
// same length, with the same header for every disk.
bool still_the_input(native_handle file, const entry_info& now, const input_image& input) {
    if (!same_file(now.identity, input.identity) || now.size != input.length) return false;
    for (const disk_span& disk : input.disks) {
        std::uint8_t header[HEADER_SIZE];
        std::size_t got = 0;
        if (!read_up_to(file, disk.offset, header, HEADER_SIZE, got) || got != HEADER_SIZE ||
            std::memcmp(header, input.bytes + disk.offset, HEADER_SIZE) != 0) {
            return false;
        }
    }
    return true;
}

// Where the folder allows no temporary file or no rename, an existing file
// that the user may write is written where it is.  The decision is made on
// the file as it is once it is locked, so that two runs never mix: the
// input itself needs only its header rewritten (each disk's, for a set,
// all put back should one fail), which cannot run out of space; an input
// that changed since it was read is left as it now is; another file is
// written whole only once the space for it is reserved.  The ending
// signals wait until the file is whole and flushed, and where it was
// written, until the caller lets them go.
save_status write_in_place(const place& at, const image_buffer& image, const input_image& input) {
    const std::uint8_t* const bytes = image.bytes.get();
    native_handle file = NO_HANDLE;
    switch (open_for_writing(at.folder, at.name, write_access::exclusive, file)) {
        case io_status::ok: break;
        case io_status::denied: return save_status::cannot_open;
        default: return save_status::cannot_write;
    }
    const entry_info now = look_up_open(file);
    // What is locked is looked at again: a file planted meanwhile is refused.
    if (now.kind != entry_kind::regular || planted_by_another(at.folder, now)) {
        close_file(file);
        return save_status::cannot_open;
    }
    bool ok = false;
    if (still_the_input(file, now, input)) {
        hold_ending_signals();
        ok = drop_program_bits(file) && write_headers(file, bytes, input.bytes, input.disks) &&
             flush_outside_namings(file);
    } else if (!same_file(now.identity, input.identity) && guarantee_room(file, image.length)) {
        hold_ending_signals();
        ok = drop_program_bits(file) && write_at(file, 0, bytes, image.length) && set_length(file, image.length) &&
             flush_outside_namings(file);
    }
    ok = close_file(file) && ok;
    if (!ok) release_ending_signals();
    return ok ? save_status::saved : save_status::cannot_write;
}

// Whether an existing entry may be written over by this run: not one put in
// a shared folder by another user, and one this user may write.
bool may_replace(const place& at, const looked_at& existing) {
    return !planted_by_another(at.folder, existing.info) &&
           (!existing.exists() || may_write(at.folder, at.name, existing.handle));
}

save_status save_in_folder(const place& at, const image_buffer& image, const input_image& input, deferral* later) {
    const looked_at existing(at.folder, at.name);
    if (existing.info.kind == entry_kind::other) return save_status::cannot_open;
    if (existing.info.kind != entry_kind::absent && !may_replace(at, existing)) return save_status::cannot_open;
    if (existing.info.kind == entry_kind::device) return write_device(at, existing.info.identity, image);

    switch (replace_through_temporary(at, existing, image, later)) {
        case replacement::done: return save_status::saved;
        case replacement::not_made: return existing.exists() ? save_status::cannot_write : save_status::cannot_open;
        case replacement::failed: return save_status::cannot_write;
        case replacement::moved: return save_status::cannot_open;
        case replacement::refused: break;
    }
    if (!existing.exists()) return save_status::cannot_open;
    return write_in_place(at, image, input);
}

// The folder that holds `path`, and the name in it; false when the path
// names no file in a folder.
bool open_parent(const fs::path& path, output_folder& folder, fs::path& leaf) {
    leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    return open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), folder);
}

// The output named on the command line: the path as given, the file its
// links lead to, and that file's folder and name in it.
struct output_path {
    fs::path given;
    fs::path target;
    fs::path leaf;
    fs::path last_link;  // the last link on the way, where there is one
};

bool open_output_folder(const char* name, output_path& path, output_folder& folder) {
    if (*name == '\0') return false;
    path.given = path_from_argument(name);
    // Most outputs are no link: their folder, walked once, is the one.
    if (open_parent(path.given, folder, path.leaf)) {
        if (is_no_link(folder, path.leaf)) {
            path.target = path.given;
            return true;
        }
        close_folder(folder);
    }
    return resolve_links(path.given, path.target, path.last_link) && open_parent(path.target, folder, path.leaf);
}

// A clone, finished as the output where the target is still a regular file
// or absent, with each disk's converted header written over it.  Where it
// is not, or the rename is refused after all (a sticky folder, a file mounted over
// the target), the clone's bytes past the header are read back into
// `converted`, since the ordinary way writes the whole image, the clone is
// given up and nothing is returned.
std::optional<save_status> save_clone(temporary_file& clone, const place& at, image_buffer& converted,
                                      const input_image& input, deferral* later) {
    const std::size_t length = input.length;
    const looked_at existing(at.folder, at.name);
    if (existing.exists() || existing.info.kind == entry_kind::absent) {
        if (existing.exists() && !may_replace(at, existing)) return save_status::cannot_open;
        const bool stop = later != nullptr && later->stops_before_flush(clone);
        if (!fill(clone, at, existing, converted, &input.disks, !stop)) return save_status::cannot_write;
        if (stop) {
            later->left = true;
            later->existing = existing.info;
            return save_status::saved;
        }
        switch (commit(clone, at, existing.info)) {
            case replacement::done: return save_status::saved;
            case replacement::moved: return save_status::cannot_open;
            case replacement::refused: break;
            default: return save_status::cannot_write;
        }
    }
    const std::size_t held = converted.length;
    const bool read = clone.read_back(held, converted.bytes.get() + held, length - held);
    clone.discard();
    if (!read) return save_status::cannot_write;
    converted.length = length;
    return std::nullopt;
}

}  // namespace

output_file::output_file(const char* name, std::FILE* in) : name_(name) {
    output_path path;
    // Outputs through links, devices and folders that refuse renames go the
    // ordinary way.
    if (!open_output_folder(name, path, folder_) || path.target != path.given) return;
    leaf_ = path.leaf;
    const place at{folder_, leaf_};
    const looked_at existing(folder_, leaf_);
    if (existing.info.kind != entry_kind::absent && !existing.exists()) return;
    // Blocks are shared only within one file system that can share them;
    // elsewhere this costs one look at the input's file system.
    if (!may_share_blocks(in) || look_up(folder_, ".").identity.device != identify_open_file(in).device) return;
    if (existing.exists() && !may_replace(at, existing)) return;
    if (folder_refuses_renames(folder_)) return;
    // Private, or nameless, until it is known to hold an image that may be
    // written.
    if (clone_.make(folder_, existing.exists() ? file_use::replacement : file_use::new_output) != io_status::ok) return;
    if (!clone_from(clone_.handle(), in)) clone_.discard();
}

output_file::~output_file() {
    clone_.discard();
    temp_.discard();
    close_folder(folder_);
    close_folder(target_folder_);
}

namespace {

// An output whose path leads through links is saved where the tool's own
// walk of the links took it: the entry found there, never followed again,
// so that a link swapped in meanwhile leads nowhere.  Only a link that the
// system itself gives an open file (/dev/fd/N, /proc/self/fd/N) leads to
// that file rather than to its text: a pipe or device so named is written
// where it is; a file so named must be the one its text leads to, never
// one made anew under that text (that of a deleted file, say).
save_status save_through_descriptor(const place& link, const output_path& path, const output_folder& folder,
                                    image_buffer& converted, const input_image& input, deferral* later) {
    const entry_info seen = look_up(link.folder, link.name);
    if (seen.kind == entry_kind::device) {
        return write_device(link, seen.identity, converted, write_access::descriptor);
    }
    if (seen.kind == entry_kind::regular &&
        (seen.links == 0 || !same_file(seen.identity, look_up_entry(folder, path.leaf).identity))) {
        return save_status::cannot_open;
    }
    return save_in_folder({folder, path.leaf}, converted, input, later);
}

save_status save_through_links(const output_path& path, const output_folder& folder, image_buffer& converted,
                               const input_image& input, deferral* later) {
    output_folder link_folder;
    fs::path link_leaf;
    save_status status;
    if (!path.last_link.empty() && open_parent(path.last_link, link_folder, link_leaf) &&
        names_open_files(link_folder)) {
        status = save_through_descriptor({link_folder, link_leaf}, path, folder, converted, input, later);
    } else {
        status = save_in_folder({folder, path.leaf}, converted, input, later);
    }
    close_folder(link_folder);
    return status;
}

}  // namespace

save_status output_file::save(image_buffer& converted, const input_image& input) {
    defer_ = false;
    return save_through_path(converted, input);
}

save_status output_file::prepare(image_buffer& converted, const input_image& input) {
    defer_ = true;
    return save_through_path(converted, input);
}

save_status output_file::save_through_path(image_buffer& converted, const input_image& input) {
    pending_ = false;
    deferral stopped;
    stopped.file = &temp_;
    deferral* const later = defer_ ? &stopped : nullptr;
    if (is_clone()) {
        const std::optional<save_status> finished = save_clone(clone_, {folder_, leaf_}, converted, input, later);
        if (finished) {
            pending_ = stopped.left;
            pending_existing_ = stopped.existing;
            return *finished;
        }
    }
    // Otherwise the path is followed afresh: the folder may have moved, or a
    // link appeared, while the input was read (from a pipe, say).  A pending
    // file keeps the folder it was made in.
    output_path path;
    close_folder(target_folder_);
    const save_status status = open_output_folder(name_, path, target_folder_)
                                   ? save_through_links(path, target_folder_, converted, input, later)
                                   : save_status::cannot_open;
    pending_ = stopped.left;
    if (pending_) {
        pending_existing_ = stopped.existing;
        target_leaf_ = path.leaf;
    } else {
        close_folder(target_folder_);
    }
    return status;
}

std::optional<save_status> output_file::finish() {
    if (!pending_) return save_status::cannot_write;
    pending_ = false;
    const bool clone = is_clone();
    temporary_file& temp = clone ? clone_ : temp_;
    const place at = clone ? place{folder_, leaf_} : place{target_folder_, target_leaf_};
    std::optional<save_status> status;
    if (taken_over(at, pending_existing_)) {
        // Another file took the output's place since it was looked at (a
        // newer image another program saved, say): what was made from the
        // one before does not replace it, and the image is saved again from
        // what is there now.
        temp.discard();
        close_folder(target_folder_);
        return status;
    }
    switch (commit(temp, at, pending_existing_)) {
        case replacement::done: status = save_status::saved; break;
        case replacement::moved: status = save_status::cannot_open; break;
        case replacement::refused:
            // A new output with nowhere else to go; an existing file is saved
            // again, the ordinary way.
            if (clone || pending_existing_.kind == entry_kind::regular) break;
            status = save_status::cannot_open;
            break;
        default: status = save_status::cannot_write; break;
    }
    temp.discard();
    close_folder(target_folder_);
    return status;
}
