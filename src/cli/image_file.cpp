#include "image_file.h"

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

load_result load_image(std::FILE* in, image_buffer& image) {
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
    std::error_code error;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            resolved = std::move(path);
            return true;
        }
        if (hop == MAX_LINK_HOPS) break;
        const fs::path target = fs::read_symlink(path, error);
        if (error) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return false;
}

// Creates a hidden file in the folder under a short name no other run is
// using, and arranges for a signal to remove it.
io_status create_temporary(const output_folder& folder, fs::path& temporary, native_handle& file) {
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
        status = create_private_file(folder, temporary, file);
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

// The safe way: a complete temporary file, flushed to stable storage, then
// renamed over the target, then the folder flushed so that the new name is
// durable too.  A failure anywhere removes the temporary file and leaves the
// target as it was.  `refused`: the folder does not allow it for lack of
// permission, and nothing was made.
replacement replace_through_temporary(const output_folder& folder, const fs::path& name, const entry_info& existing,
                                      const std::uint8_t* bytes, std::size_t length) {
    if (folder_refuses_renames(folder)) return replacement::refused;
    fs::path temporary;
    native_handle file = NO_HANDLE;
    const io_status made = create_temporary(folder, temporary, file);
    if (made == io_status::denied) return replacement::refused;
    if (made != io_status::ok) return replacement::not_made;

    const bool exists = existing.kind == entry_kind::regular;
    bool ok = give_final_attributes(file, exists ? &existing : nullptr);
    if (ok) {
        reserve_space(file, length);
        ok = write_at(file, 0, bytes, length) && flush_file(file);
    }
    ok = close_file(file) && ok;
    const io_status renamed = ok ? replace_file(folder, temporary, name, existing) : io_status::failed;
    if (renamed != io_status::ok) remove_file(folder, temporary);
    keep_if_interrupted();
    if (renamed == io_status::denied) return replacement::refused;
    if (renamed != io_status::ok) return replacement::failed;
    return flush_folder(folder) ? replacement::done : replacement::failed;
}

// Where the folder allows no temporary file or no rename, an existing file
// that the user may write is written where it is, under a lock so that two
// runs never mix.  The input file itself needs only its header rewritten,
// which cannot run out of space; another file is written only when there is
// room for the whole image.
save_status write_in_place(const output_folder& folder, const fs::path& name, const entry_info& existing,
                           const std::uint8_t* bytes, std::size_t length, const file_identity& input) {
    native_handle file = NO_HANDLE;
    if (open_for_writing(folder, name, true, file) != io_status::ok) return save_status::cannot_write;
    bool ok = false;
    if (same_file(existing.identity, input) && existing.size == length) {
        ok = write_at(file, MEDIA_TYPE_OFFSET, bytes + MEDIA_TYPE_OFFSET, HEADER_SIZE - MEDIA_TYPE_OFFSET);
    } else if (has_room_for(file, existing.size, length)) {
        ok = write_at(file, 0, bytes, length) && set_length(file, length);
    }
    ok = ok && flush_file(file);
    ok = close_file(file) && ok;
    return ok ? save_status::saved : save_status::cannot_write;
}

save_status save_in_folder(const output_folder& folder, const fs::path& name, const std::uint8_t* bytes,
                           std::size_t length, const file_identity& input) {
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
    return write_in_place(folder, name, existing, bytes, length, input);
}

}  // namespace

save_status save_image(const char* name, const std::uint8_t* bytes, std::size_t length, const file_identity& input) {
    ignore_write_signals();
    if (*name == '\0') return save_status::cannot_open;
    fs::path target;
    if (!resolve_links(path_from_argument(name), target)) return save_status::cannot_open;
    const fs::path leaf = target.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return save_status::cannot_open;
    output_folder folder;
    if (!open_folder(target.has_parent_path() ? target.parent_path() : fs::path("."), folder)) {
        return save_status::cannot_open;
    }
    const save_status status = save_in_folder(folder, leaf, bytes, length, input);
    close_folder(folder);
    return status;
}
