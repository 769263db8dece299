#include "image_file.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

std::size_t expected_image_length(const char* name) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(fs::path(name), error);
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

// Reserves the file's space before it is written.  Where the file system
// allocates blocks late, this spares it doing so in a rush when the file is
// renamed over an older one, which costs more than the whole write.  Only a
// hint: writing reports any real failure.
void reserve_space(std::FILE* out, std::size_t length) {
#if defined(__linux__)
    if (length > 0) (void)fallocate(fileno(out), 0, 0, static_cast<off_t>(length));
#else
    (void)out;
    (void)length;
#endif
}

save_status write_directly(const char* name, const std::uint8_t* bytes, std::size_t length) {
    std::FILE* out = std::fopen(name, "wb");
    if (out == nullptr) return save_status::cannot_open;
    return write_and_close(out, bytes, length) ? save_status::saved : save_status::cannot_write;
}

// Creates a new, hidden file beside `target` that no other run can be using
// ("x": fails if the name exists).  Null when the folder takes no new file.
std::FILE* create_temporary(const fs::path& target, fs::path& temporary) {
    constexpr int MAX_ATTEMPTS = 100;
    std::random_device entropy;
    std::mt19937_64 names((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    const std::string prefix = "." + target.filename().string() + ".";
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(names()));
        temporary = target.parent_path() / (prefix + suffix + ".tmp");
        errno = 0;
        if (std::FILE* out = std::fopen(temporary.string().c_str(), "wbx")) return out;
        if (errno != EEXIST) break;
    }
    return nullptr;
}

}  // namespace

save_status save_image(const char* name, const std::uint8_t* bytes, std::size_t length) {
    std::error_code error;
    const fs::path target = resolve_links(fs::path(name));
    const fs::file_status existing = fs::status(target, error);
    const bool exists = fs::exists(existing);
    if (exists && !fs::is_regular_file(existing)) return write_directly(name, bytes, length);
    if (exists) {
        // A file that the user may not write is not replaced either.
        std::FILE* probe = std::fopen(name, "r+b");
        if (probe == nullptr) return save_status::cannot_open;
        std::fclose(probe);
    }

    fs::path temporary;
    std::FILE* out = create_temporary(target, temporary);
    if (out == nullptr) return write_directly(name, bytes, length);

    bool ok = true;
    if (exists) {
        fs::permissions(temporary, existing.permissions() & fs::perms::mask, error);
        ok = !error;
    }
    reserve_space(out, length);
    ok = write_and_close(out, bytes, length) && ok;
    if (ok) {
        fs::rename(temporary, target, error);
        ok = !error;
    }
    if (!ok) {
        fs::remove(temporary, error);
        return save_status::cannot_write;
    }
    return save_status::saved;
}
