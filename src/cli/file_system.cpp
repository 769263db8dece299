#include "file_system.h"

#include <string>
#include <system_error>

#if defined(_WIN32)
#include <chrono>
#include <thread>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

#if defined(_WIN32)

fs::path path_from_argument(const char* name) {
    const int size = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (size <= 0) return fs::path(name);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name, -1, &wide[0], size);
    wide.resize(static_cast<std::size_t>(size) - 1);
    return fs::path(wide);
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    const std::string narrow(mode);
    const std::wstring wide(narrow.begin(), narrow.end());
    return _wfopen(path.c_str(), wide.c_str());
}

bool is_special_file(const fs::path& path, const fs::file_status& status) {
    if (fs::exists(status)) return !fs::is_regular_file(status);
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

bool may_write(const fs::path& path) {
    std::error_code error;
    const fs::perms perms = fs::status(path, error).permissions();
    return !error && (perms & fs::perms::owner_write) != fs::perms::none;
}

std::FILE* create_new_file(const fs::path& path) {
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    constexpr int ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        fs::rename(from, to, error);
        if (!error || attempt == ATTEMPTS) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

#else

fs::path path_from_argument(const char* name) {
    return fs::path(name);
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool is_special_file(const fs::path& /*path*/, const fs::file_status& status) {
    return fs::exists(status) && !fs::is_regular_file(status);
}

bool may_write(const fs::path& path) {
    std::FILE* probe = open_file(path, "r+b");
    if (probe == nullptr) return false;
    std::fclose(probe);
    return true;
}

std::FILE* create_new_file(const fs::path& path) {
    return std::fopen(path.c_str(), "wbx");
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    fs::rename(from, to, error);
}

#endif

void reserve_space(std::FILE* file, std::size_t length) {
#if defined(__linux__)
    if (length > 0) (void)fallocate(fileno(file), 0, 0, static_cast<off_t>(length));
#else
    (void)file;
    (void)length;
#endif
}
