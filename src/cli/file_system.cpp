/*
 * Gives the file operations that differ between Windows and other systems one form each, and
 * removes a half-made file when a signal ends the process. The path to remove sits in a static
 * buffer guarded by the flag `pending`, which the signal handler shares with the ordinary code.
 * remove_if_interrupted has to come before the file is created, and keep_if_interrupted once it is
 * renamed or gone.
 */
#include "file_system.h"

#include <algorithm>
#include <csignal>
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
#else
#include <unistd.h>
#if defined(__linux__)
#include <fcntl.h>
#endif
#endif

namespace fs = std::filesystem;

namespace {

// Removes a file from within a signal handler.
void remove_in_handler(const fs::path::value_type* path) {
#if defined(_WIN32)
    _wremove(path);
#else
    unlink(path);
#endif
}

// A fixed buffer, so that the handler need not allocate; it holds a path of up to 4095 units and
// its ending zero.
constexpr std::size_t PENDING_CAPACITY = 4096;
fs::path::value_type pending_path[PENDING_CAPACITY];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_end(int signal_number) {
    if (pending != 0) remove_in_handler(pending_path);
    // With the default action back, raising the signal again ends the process as if it had not
    // been caught.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void remove_if_interrupted(const fs::path& path) {
    const fs::path::string_type& native = path.native();
    if (native.size() >= PENDING_CAPACITY) return;
    // Cleared during the copy, so that a signal arriving halfway does not remove a file by a
    // partly written name.
    pending = 0;
    std::copy(native.begin(), native.end(), pending_path);
    pending_path[native.size()] = 0;
    pending = 1;
#if defined(SIGHUP)
    const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};
#else
    const int interrupts[] = {SIGINT, SIGTERM};
#endif
    for (const int interrupt : interrupts) {
        // std::signal returns the earlier handler; a signal that was ignored, as under nohup, is
        // set back to ignored.
        if (std::signal(interrupt, remove_pending_and_end) == SIG_IGN) std::signal(interrupt, SIG_IGN);
    }
}

// The handler stays installed; with the flag at 0 it only ends the process.
void keep_if_interrupted() {
    pending = 0;
}

#if defined(_WIN32)

fs::path path_from_argument(const char* name) {
    // The size counts the ending zero, which the resize below drops: "abc" gives 4, then 3.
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
    // A name whose status shows no file may still be a device such as NUL. An access of 0 asks for
    // neither reading nor writing, only enough to query the type.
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
    // Until _fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it.
    if (file == nullptr) _close(fd);
    return file;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    constexpr int ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        fs::rename(from, to, error);
        // 50 attempts with 49 waits of 20 ms give up after about a second, leaving the last
        // failure in `error`.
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
    // "r+b" neither creates nor truncates, so the probe leaves the contents alone, and a missing
    // file counts as not writable.
    std::FILE* probe = open_file(path, "r+b");
    if (probe == nullptr) return false;
    std::fclose(probe);
    return true;
}

std::FILE* create_new_file(const fs::path& path) {
    // The "x" makes fopen fail when the name is taken, so an existing file is not overwritten.
    return std::fopen(path.c_str(), "wbx");
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    fs::rename(from, to, error);
}

#endif

void reserve_space(std::FILE* file, std::size_t length) {
#if defined(__linux__)
    // Mode 0 also extends the file to `length`, so a shorter write would leave zeros at its end. A
    // refusal is ignored, as the reservation is only a hint.
    if (length > 0) (void)fallocate(fileno(file), 0, 0, static_cast<off_t>(length));
#else
    (void)file;
    (void)length;
#endif
}
