#include "image_file.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cli/console.h"
#include "cli/file_system.h"
#include "cli/signals.h"

namespace fs = std::filesystem;

std::size_t expected_image_length(const char* name) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_from_argument(name), error);
    return error || size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(size);
}

input_image load_image(std::FILE* in, const output_draft& draft, image_buffer& image) {
    input_image input;
    input.identity = identify_open_file(in);
    input.bytes = image.bytes.get();
    if (draft.clone.is_open()) {
        // The clone is the input as it was at one moment, and keeps every
        // byte past the header: only its length and its header are read.
        const entry_info clone = look_up_open(draft.clone.handle());
        if (clone.kind != entry_kind::regular) return input;
        input.length = clone.size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(clone.size);
        input.more_data = clone.size > IMAGE_CAPACITY;
        const std::size_t header = input.length < HEADER_SIZE ? input.length : HEADER_SIZE;
        input.read_ok =
            read_up_to(draft.clone.handle(), 0, image.bytes.get(), header, image.length) && image.length == header;
        return input;
    }
    // Unbuffered: the image goes straight into the buffer in one request.
    std::setvbuf(in, nullptr, _IONBF, 0);
    image.length = std::fread(image.bytes.get(), 1, IMAGE_CAPACITY, in);
    if (image.length == IMAGE_CAPACITY && std::ferror(in) == 0) {
        unsigned char probe = 0;
        input.more_data = std::fread(&probe, 1, 1, in) == 1;
    }
    input.length = image.length;
    input.read_ok = std::ferror(in) == 0;
    return input;
}

namespace {

// Links are followed so that the file a link names is replaced and the link
// stays a link.  As many links are followed as the system follows; a loop,
// a longer chain, or a link that may not be followed names no file.
bool resolve_links(fs::path path, fs::path& resolved) {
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

// Whether the name is still what it was looked at as, as far as replacing
// it goes: no link, folder or device has taken its place.  (Another run's
// complete image may have; it is replaced like the file it replaced.)
bool still_replaceable(const output_folder& folder, const fs::path& name) {
    const entry_kind now = look_up_entry(folder, name).kind;
    return now == entry_kind::regular || now == entry_kind::absent;
}

// A device or FIFO takes the image where it is, once it is known to be the
// one that was looked at; it is not flushed (a pipe cannot be).
save_status write_device(const output_folder& folder, const fs::path& name, const file_identity& seen,
                         const std::uint8_t* bytes, std::size_t length) {
    native_handle file = NO_HANDLE;
    if (open_for_writing(folder, name, false, file) != io_status::ok) return save_status::cannot_open;
    if (!same_file(look_up_open(file).identity, seen)) {
        close_file(file);
        return save_status::cannot_open;
    }
    const bool written = write_at(file, WRITE_IN_SEQUENCE, bytes, length);
    const bool closed = close_file(file);
    return written && closed ? save_status::saved : save_status::cannot_write;
}

// `not_made`: no temporary file could be made, for another reason than
// permission; `failed`: one was made, and writing or replacing failed;
// `refused`: the folder does not allow it for lack of permission;
// `moved`: the target turned into something that is not replaced.
enum class replacement { done, not_made, failed, refused, moved };

// Gives a temporary file what makes it the output, then its bytes: a
// replaced file's properties before any byte (they are read from the
// replaced file itself), a new output's bits once it holds the image.
// Then flushes it.
bool fill(temporary_file& temp, const output_folder& folder, const fs::path& name, const looked_at& existing,
          const std::uint8_t* bytes, std::size_t length, std::uint64_t offset) {
    const native_handle file = temp.handle();
    if (existing.exists() && !give_final_attributes(file, folder, name, existing.info, existing.handle)) return false;
    if (offset == 0) reserve_space(file, length);
    if (!write_at(file, offset, bytes, length)) return false;
    if (temp.needs_new_file_bits() && !existing.exists()) give_new_file_bits(file, folder);
    return flush_file(file);
}

// Renames the filled temporary file over the target, then flushes the
// folder so that the new name is durable too.
replacement commit(temporary_file& temp, const output_folder& folder, const fs::path& name, const looked_at& existing) {
    if (!still_replaceable(folder, name)) return replacement::moved;
    switch (temp.commit(name, existing.info)) {
        case io_status::ok: return flush_folder(folder, name) ? replacement::done : replacement::failed;
        case io_status::denied: return replacement::refused;
        default: return replacement::failed;
    }
}

// The safe way: a complete temporary file, flushed to stable storage, then
// renamed over the target.  A failure anywhere removes it and leaves the
// target as it was.
replacement replace_through_temporary(const output_folder& folder, const fs::path& name, const looked_at& existing,
                                      const std::uint8_t* bytes, std::size_t length) {
    if (folder_refuses_renames(folder)) return replacement::refused;
    temporary_file temp;
    switch (temp.make(folder, !existing.exists())) {
        case io_status::ok: break;
        case io_status::denied: return replacement::refused;
        default: return replacement::not_made;
    }
    if (!fill(temp, folder, name, existing, bytes, length, 0)) return replacement::failed;
    return commit(temp, folder, name, existing);
}

// Whether the open file still holds the input exactly as it was read, as
// far as a conversion in place reads and writes it: the same file, of the
// same length, with the same header.
bool still_the_input(native_handle file, const entry_info& now, const input_image& input) {
    if (!same_file(now.identity, input.identity) || now.size != input.length) return false;
    std::uint8_t header[HEADER_SIZE];
    std::size_t got = 0;
    return read_up_to(file, 0, header, HEADER_SIZE, got) && got == HEADER_SIZE &&
           std::memcmp(header, input.bytes, HEADER_SIZE) == 0;
}

// Where the folder allows no temporary file or no rename, an existing file
// that the user may write is written where it is.  The decision is made on
// the file as it is once it is locked, so that two runs never mix: the
// input itself needs only its header rewritten, which cannot run out of
// space; an input that changed since it was read is left as it now is;
// another file is written whole only once the space for it is reserved.
// The ending signals wait until the file is whole and flushed.
save_status write_in_place(const output_folder& folder, const fs::path& name, const std::uint8_t* bytes,
                           std::size_t length, const input_image& input) {
    native_handle file = NO_HANDLE;
    switch (open_for_writing(folder, name, true, file)) {
        case io_status::ok: break;
        case io_status::denied: return save_status::cannot_open;
        default: return save_status::cannot_write;
    }
    const entry_info now = look_up_open(file);
    // What is locked is looked at again: a file planted meanwhile is refused.
    if (now.kind != entry_kind::regular || planted_by_another(folder, now)) {
        close_file(file);
        return save_status::cannot_open;
    }
    bool ok = false;
    if (still_the_input(file, now, input)) {
        hold_ending_signals();
        ok = write_at(file, MEDIA_TYPE_OFFSET, bytes + MEDIA_TYPE_OFFSET, HEADER_SIZE - MEDIA_TYPE_OFFSET) &&
             flush_file(file);
    } else if (!same_file(now.identity, input.identity) && reserve_room(file, length)) {
        hold_ending_signals();
        ok = write_at(file, 0, bytes, length) && set_length(file, length) && flush_file(file);
    }
    ok = close_file(file) && ok;
    release_ending_signals();
    return ok ? save_status::saved : save_status::cannot_write;
}

save_status save_in_folder(const output_folder& folder, const fs::path& name, const std::uint8_t* bytes,
                           std::size_t length, const input_image& input) {
    const looked_at existing(folder, name);
    if (existing.info.kind == entry_kind::other) return save_status::cannot_open;
    if (existing.info.kind != entry_kind::absent && planted_by_another(folder, existing.info)) {
        return save_status::cannot_open;
    }
    if (existing.info.kind == entry_kind::device) {
        return write_device(folder, name, existing.info.identity, bytes, length);
    }
    // A file that the user may not write is not replaced either.
    if (existing.exists() && !may_write(folder, name, existing.handle)) return save_status::cannot_open;

    switch (replace_through_temporary(folder, name, existing, bytes, length)) {
        case replacement::done: return save_status::saved;
        case replacement::not_made: return existing.exists() ? save_status::cannot_write : save_status::cannot_open;
        case replacement::failed: return save_status::cannot_write;
        case replacement::moved: return save_status::cannot_open;
        case replacement::refused: break;
    }
    if (!existing.exists()) return save_status::cannot_open;
    return write_in_place(folder, name, bytes, length, input);
}

// The folder that holds `path`, and the name in it; false when the path
// names no file in a folder.
bool open_parent(const fs::path& path, output_folder& folder, fs::path& leaf) {
    leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    return open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), folder);
}

// A draft's clone, finished as the output where the target is still a
// regular file or absent, with the converted header written over it.
// Where it is not, or the rename is refused after all (a sticky folder, a
// file mounted over the target), the clone's bytes past the header are read
// back into `output`, since the ordinary way writes the whole image, the
// clone is given up and nothing is returned.
std::optional<save_status> save_from_draft(output_draft& draft, image_buffer& output, std::size_t length) {
    const looked_at existing(draft.folder, draft.name);
    if (existing.exists() || existing.info.kind == entry_kind::absent) {
        if (existing.exists() && (planted_by_another(draft.folder, existing.info) ||
                                  !may_write(draft.folder, draft.name, existing.handle))) {
            return save_status::cannot_open;
        }
        if (!fill(draft.clone, draft.folder, draft.name, existing, output.bytes.get(), output.length, 0)) {
            return save_status::cannot_write;
        }
        switch (commit(draft.clone, draft.folder, draft.name, existing)) {
            case replacement::done: return save_status::saved;
            case replacement::moved: return save_status::cannot_open;
            case replacement::refused: break;
            default: return save_status::cannot_write;
        }
    }
    const bool read = draft.clone.read_back(output.length, output.bytes.get() + output.length, length - output.length);
    draft.clone.discard();
    if (!read) return save_status::cannot_write;
    output.length = length;
    return std::nullopt;
}

}  // namespace

output_draft::~output_draft() {
    clone.discard();
    close_folder(folder);
}

void begin_output(const char* name, std::FILE* in, output_draft& draft) {
    if (*name == '\0') return;
    const fs::path given = path_from_argument(name);
    fs::path target;
    // Outputs through links, devices and folders that refuse renames go the
    // ordinary way.
    if (!resolve_links(given, target) || target != given || !open_parent(target, draft.folder, draft.name)) return;
    const looked_at existing(draft.folder, draft.name);
    if (existing.info.kind != entry_kind::absent && !existing.exists()) return;
    // Blocks are shared only within one file system that can share them;
    // elsewhere this costs one look at the input's file system.
    if (!may_share_blocks(in) || look_up(draft.folder, ".").identity.device != identify_open_file(in).device) return;
    if (existing.exists() &&
        (planted_by_another(draft.folder, existing.info) || !may_write(draft.folder, draft.name, existing.handle))) {
        return;
    }
    if (folder_refuses_renames(draft.folder)) return;
    // Private, or nameless, until it is known to hold an image that may be
    // written.
    if (draft.clone.make(draft.folder, !existing.exists()) != io_status::ok) return;
    if (!clone_from(draft.clone.handle(), in)) draft.clone.discard();
}

save_status save_image(const char* name, image_buffer& output, const input_image& input, output_draft& draft) {
    if (draft.clone.is_open()) {
        if (const std::optional<save_status> finished = save_from_draft(draft, output, input.length)) return *finished;
    }
    std::uint8_t* const bytes = output.bytes.get();
    const std::size_t length = output.length;
    if (*name == '\0') return save_status::cannot_open;
    const fs::path given = path_from_argument(name);
    fs::path target;
    if (!resolve_links(given, target)) return save_status::cannot_open;
    output_folder folder;
    fs::path leaf;
    if (!open_parent(target, folder, leaf)) return save_status::cannot_open;
    // Links read as text may lead elsewhere than the system takes them:
    // /dev/fd/N and /proc/self/fd/N name open files, pipes among them.  A
    // pipe or device so named is written where it is; a file so named must
    // be the one the links lead to, never one made anew under a link's text
    // (that of a deleted file, say).
    entry_info seen;
    output_folder given_folder;
    fs::path given_leaf;
    if (target != given && open_parent(given, given_folder, given_leaf)) seen = look_up(given_folder, given_leaf);
    save_status status;
    if (seen.kind == entry_kind::device) {
        status = write_device(given_folder, given_leaf, seen.identity, bytes, length);
    } else if (seen.kind == entry_kind::regular &&
               (seen.links == 0 || !same_file(seen.identity, look_up(folder, leaf).identity))) {
        status = save_status::cannot_open;
    } else {
        status = save_in_folder(folder, leaf, bytes, length, input);
    }
    close_folder(given_folder);
    close_folder(folder);
    return status;
}
