#include "image_file.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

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
// stays a link.  A loop of links ends where the hop limit does.
fs::path resolve_links(fs::path path) {
    constexpr int MAX_LINK_HOPS = 40;
    std::error_code error;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(path, error))) break;
        const fs::path target = fs::read_symlink(path, error);
        if (error) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// One write request, then close; true only when both succeeded.
bool write_and_close(std::FILE* out, const std::uint8_t* bytes, std::size_t length) {
    std::setvbuf(out, nullptr, _IONBF, 0);  // one write request, no copy
    const bool written = std::fwrite(bytes, 1, length, out) == length;
    const bool closed = std::fclose(out) == 0;
    return written && closed;
}

save_status write_directly(const fs::path& path, const std::uint8_t* bytes, std::size_t length) {
    std::FILE* out = open_file(path, "wb");
    if (out == nullptr) return save_status::cannot_open;
    return write_and_close(out, bytes, length) ? save_status::saved : save_status::cannot_write;
}

// Creates a new, hidden file beside `target` under a name no other run is
// using.  Null when the folder takes no new file.
std::FILE* create_temporary(const fs::path& target, fs::path& temporary) {
    constexpr int MAX_ATTEMPTS = 100;
    std::random_device entropy;
    std::mt19937_64 names((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(names()));
        fs::path file_name = ".";
        file_name += target.filename();
        file_name += std::string(".") + suffix + ".tmp";
        temporary = target.parent_path() / file_name;
        // Only a name clash of 64 random bits makes this name another's.
        remove_if_interrupted(temporary);
        errno = 0;
        if (std::FILE* out = create_new_file(temporary)) return out;
        keep_if_interrupted();
        if (errno != EEXIST) break;
    }
    return nullptr;
}

}  // namespace

save_status save_image(const char* name, const std::uint8_t* bytes, std::size_t length) {
    std::error_code error;
    const fs::path named = path_from_argument(name);
    const fs::path target = resolve_links(named);
    const fs::file_status existing = fs::status(target, error);
    const bool exists = fs::exists(existing);
    if (is_special_file(target, existing)) return write_directly(named, bytes, length);
    // A file that the user may not write is not replaced either.
    if (exists && !may_write(target)) return save_status::cannot_open;

    fs::path temporary;
    std::FILE* out = create_temporary(target, temporary);
    if (out == nullptr) return write_directly(named, bytes, length);

    bool ok = true;
    if (exists) {
        fs::permissions(temporary, existing.permissions() & fs::perms::mask, error);
        ok = !error;
    }
    reserve_space(out, length);
    ok = write_and_close(out, bytes, length) && ok;
    if (ok) {
        replace_file(temporary, target, error);
        ok = !error;
    }
    if (!ok) fs::remove(temporary, error);
    keep_if_interrupted();
    return ok ? save_status::saved : save_status::cannot_write;
}
