#include "image_file.h"

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "cli/file_system.h"

namespace fs = std::filesystem;

std::size_t expected_image_length(const char* name) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_from_argument(name), error);
    return error || size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(size);
}

load_result load_image(std::FILE* in, const output_draft& draft, image_buffer& image) {
    if (draft.cloned) {
        // The clone is the input as it was at one moment, and keeps every
        // byte past the header: only its length and its header are read.
        const entry_info clone = look_up_open(draft.file);
        if (clone.kind != entry_kind::regular) return {false, false};
        image.length = clone.size > IMAGE_CAPACITY ? IMAGE_CAPACITY : static_cast<std::size_t>(clone.size);
        const std::size_t header = image.length < HEADER_SIZE ? image.length : HEADER_SIZE;
        std::size_t got = 0;
        const bool ok = read_up_to(draft.file, 0, image.bytes.get(), header, got) && got == header;
        return {ok, clone.size > IMAGE_CAPACITY};
    }
    // Unbuffered: the image goes straight into the buffer in one request.
    std::setvbuf(in, nullptr, _IONBF, 0);
    image.length = std::fread(image.bytes.get(), 1, IMAGE_CAPACITY, in);
    bool more_data = false;
    if (image.length == IMAGE_CAPACITY && std::ferror(in) == 0) {
        unsigned char probe = 0;
        more_data = std::fread(&probe, 1, 1, in) == 1;
    }
    return {std::ferror(in) == 0, more_data};
}

namespace {

// Links are followed so that the file a link names is replaced and the link
// stays a link.  As many links are followed as the system follows; a loop,
// or a longer chain, names no file.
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

// Creates a hidden file in the folder under a short name no other run is
// using, and arranges for a signal to remove it.
io_status create_temporary(const output_folder& folder, bool replacing, fs::path& temporary, native_handle& file) {
    constexpr int MAX_ATTEMPTS = 100;
    std::random_device entropy;
    std::mt19937_64 names((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    io_status status = io_status::failed;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".sidefold-%016llx.tmp", static_cast<unsigned long long>(names()));
        temporary = name;
        // Only a name clash of 64 random bits makes this name another's.
        remove_if_interrupted(folder, temporary);
        status = create_new_file(folder, temporary, replacing, file);
        if (status == io_status::ok) return status;
        keep_if_interrupted();
        if (status != io_status::exists) break;
    }
    return status;
}

// A device or FIFO takes the image where it is; it is not flushed (a pipe
// cannot be).
save_status write_device(const output_folder& folder, const fs::path& name, const std::uint8_t* bytes,
                         std::size_t length) {
    native_handle file = NO_HANDLE;
    if (open_for_writing(folder, name, false, file) != io_status::ok) return save_status::cannot_open;
    const bool written = write_at(file, WRITE_IN_SEQUENCE, bytes, length);
    const bool closed = close_file(file);
    return written && closed ? save_status::saved : save_status::cannot_write;
}

// `not_made`: no temporary file could be made, for another reason than
// permission; `failed`: one was made, and writing or replacing failed.
enum class replacement { done, not_made, failed, refused };

// Finishes a temporary file made to replace `name`: gives it what made the
// old file the user's (or, for a new output, the bits held back while it
// was private), writes `length` bytes of the image to it (only the header
// when it is a clone of the input, which holds the rest), flushes it,
// renames it over the target, and flushes the folder.  A failure anywhere
// removes it and leaves the target as it was.
replacement finish_temporary(const output_folder& folder, const fs::path& name, const entry_info& existing,
                             const fs::path& temporary, native_handle file, const std::uint8_t* bytes,
                             std::size_t length, const std::uint32_t* held_bits, bool keep_when_refused = false) {
    const bool exists = existing.kind == entry_kind::regular;
    bool ok = exists ? give_final_attributes(file, folder, name, existing)
                     : held_bits == nullptr || give_bits(file, *held_bits);
    if (ok) {
        reserve_space(file, length);
        ok = write_at(file, 0, bytes, length) && flush_file(file);
    }
    ok = close_file(file) && ok;
    const io_status renamed = ok ? replace_file(folder, temporary, name, existing) : io_status::failed;
    // A clone that may not be renamed is still the input as it was read.
    if (renamed == io_status::denied && keep_when_refused) return replacement::refused;
    if (renamed != io_status::ok) remove_file(folder, temporary);
    keep_if_interrupted();
    if (renamed == io_status::denied) return replacement::refused;
    if (renamed != io_status::ok) return replacement::failed;
    return flush_folder(folder, name) ? replacement::done : replacement::failed;
}

// The safe way: a complete temporary file, flushed to stable storage, then
// renamed over the target, then the folder flushed so that the new name is
// durable too.  `refused`: the folder does not allow it for lack of
// permission, and nothing was made.
replacement replace_through_temporary(const output_folder& folder, const fs::path& name, const entry_info& existing,
                                      const std::uint8_t* bytes, std::size_t length) {
    if (folder_refuses_renames(folder)) return replacement::refused;
    fs::path temporary;
    native_handle file = NO_HANDLE;
    const io_status made = create_temporary(folder, existing.kind == entry_kind::regular, temporary, file);
    if (made == io_status::denied) return replacement::refused;
    if (made != io_status::ok) return replacement::not_made;
    return finish_temporary(folder, name, existing, temporary, file, bytes, length, nullptr);
}

// Whether the open file still holds the input exactly as it was read, as
// far as a conversion in place reads and writes it: the same file, of the
// same length, with the same header.
bool still_the_input(native_handle file, const entry_info& now, const input_image& input) {
    if (!same_file(now.identity, input.identity) || now.size != input.length) return false;
    std::uint8_t header[HEADER_SIZE];
    return read_at(file, 0, header, HEADER_SIZE) && std::memcmp(header, input.bytes, HEADER_SIZE) == 0;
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
    bool ok = false;
    if (now.kind != entry_kind::regular) {
        ok = false;
    } else if (still_the_input(file, now, input)) {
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
    const entry_info existing = look_up(folder, name);
    switch (existing.kind) {
        case entry_kind::other: return save_status::cannot_open;
        case entry_kind::device: return write_device(folder, name, bytes, length);
        case entry_kind::absent:
        case entry_kind::regular: break;
    }
    const bool exists = existing.kind == entry_kind::regular;
    // A file that the user may not write is not replaced either.
    if (exists && !may_write(folder, name)) return save_status::cannot_open;

    switch (replace_through_temporary(folder, name, existing, bytes, length)) {
        case replacement::done: return save_status::saved;
        case replacement::not_made: return exists ? save_status::cannot_write : save_status::cannot_open;
        case replacement::failed: return save_status::cannot_write;
        case replacement::refused: break;
    }
    if (!exists) return save_status::cannot_open;
    return write_in_place(folder, name, bytes, length, input);
}

// The folder that holds `path`, and the name in it; false when the path
// names no file in a folder.
bool open_parent(const fs::path& path, output_folder& folder, fs::path& leaf) {
    leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    return open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), folder);
}

// A draft's clone, finished as the output where the target is still what
// the draft was made for; `taken` is false where it is not, and the draft is
// given up for the ordinary way.
save_status save_from_draft(output_draft& draft, std::uint8_t* bytes, std::size_t length, bool& taken) {
    const entry_info existing = look_up(draft.folder, draft.name);
    const bool exists = existing.kind == entry_kind::regular;
    // A clone made private for a new output cannot become a replacement's
    // until it holds the replaced file's properties, which any clone can.
    taken = exists || (existing.kind == entry_kind::absent && !draft.replacing);
    if (!taken) return save_status::cannot_write;
    if (exists && !may_write(draft.folder, draft.name)) return save_status::cannot_open;
    const native_handle file = draft.file;
    draft.file = NO_HANDLE;
    switch (finish_temporary(draft.folder, draft.name, existing, draft.temporary, file, bytes, HEADER_SIZE,
                             exists ? nullptr : &draft.bits, true)) {
        case replacement::done: return save_status::saved;
        case replacement::refused: break;
        default: return save_status::cannot_write;
    }
    // The rename was refused after all (a sticky folder, a file mounted over
    // the target): the ordinary way writes in place where that is allowed,
    // and needs the whole image, which the clone still holds.
    native_handle clone = NO_HANDLE;
    const bool read = open_for_writing(draft.folder, draft.temporary, true, clone) == io_status::ok &&
                      read_at(clone, HEADER_SIZE, bytes + HEADER_SIZE, length - HEADER_SIZE);
    if (clone != NO_HANDLE) close_file(clone);
    remove_file(draft.folder, draft.temporary);
    keep_if_interrupted();
    taken = !read;
    return save_status::cannot_write;
}

}  // namespace

output_draft::~output_draft() {
    if (file != NO_HANDLE) {
        close_file(file);
        remove_file(folder, temporary);
        keep_if_interrupted();
    }
    close_folder(folder);
}

void begin_output(const char* name, std::FILE* in, output_draft& draft) {
    if (*name == '\0') return;
    const fs::path given = path_from_argument(name);
    fs::path target;
    // Outputs through links, devices and folders that refuse renames go the
    // ordinary way.
    if (!resolve_links(given, target) || target != given || !open_parent(target, draft.folder, draft.name)) return;
    const entry_info existing = look_up(draft.folder, draft.name);
    draft.replacing = existing.kind == entry_kind::regular;
    if (existing.kind != entry_kind::absent && !draft.replacing) return;
    // Blocks are shared only within one file system that can share them;
    // elsewhere this costs one look at the input's file system.
    if (!may_share_blocks(in) || look_up(draft.folder, ".").identity.device != identify_open_file(in).device) return;
    if (draft.replacing && !may_write(draft.folder, draft.name)) return;
    if (folder_refuses_renames(draft.folder)) return;
    native_handle file = NO_HANDLE;
    if (create_temporary(draft.folder, draft.replacing, draft.temporary, file) != io_status::ok) return;
    // A new output's bits are held back while the clone holds an image that
    // may yet be refused.
    if ((draft.replacing || make_private(file, draft.bits)) && clone_from(file, in)) {
        draft.file = file;
        draft.cloned = true;
        return;
    }
    if (!draft.replacing) give_bits(file, draft.bits);
    close_file(file);
    remove_file(draft.folder, draft.temporary);
    keep_if_interrupted();
}

save_status save_image(const char* name, std::uint8_t* bytes, std::size_t length, const input_image& input,
                       output_draft& draft) {
    if (draft.cloned && draft.file != NO_HANDLE) {
        bool taken = false;
        const save_status status = save_from_draft(draft, bytes, length, taken);
        if (taken) return status;
        // The ordinary way writes the whole image: the bytes past the header
        // were never read, and come from the clone, the input as it was read.
        if (draft.file != NO_HANDLE && !read_at(draft.file, HEADER_SIZE, bytes + HEADER_SIZE, length - HEADER_SIZE)) {
            return save_status::cannot_write;
        }
    }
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
        status = write_device(given_folder, given_leaf, bytes, length);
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
