// The file operations on POSIX systems (Linux, macOS, the BSDs): everything
// in the output's folder goes through one descriptor of that folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "file_system.h"

namespace fs = std::filesystem;

namespace {

int descriptor(native_handle handle) {
    return static_cast<int>(handle);
}

io_status status_of(int error) {
    switch (error) {
        case EEXIST: return io_status::exists;
        case EACCES:
        case EPERM: return io_status::denied;
        default: return io_status::failed;
    }
}

// ENOTSUP and EOPNOTSUPP are one code on Linux and two on some systems.
bool is_unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;  // NOLINT(misc-redundant-expression)
}

// The bits that a new file gets from this process.
mode_t new_file_bits() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Flushes to the storage itself: on macOS fsync stops at the drive's cache.
bool flush_descriptor(int fd) {
#if defined(F_FULLFSYNC)
    if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    int result;
    do result = fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// What a signal handler needs to remove the temporary file.
constexpr std::size_t PENDING_NAME_CAPACITY = 256;
char pending_name[PENDING_NAME_CAPACITY];
volatile std::sig_atomic_t pending_folder = -1;

extern "C" void remove_pending_and_end(int signal_number) {
    const int folder = pending_folder;
    if (folder >= 0) unlinkat(folder, pending_name, 0);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The signals whose default ends the process and that can be caught.
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

}  // namespace

fs::path path_from_argument(const char* name) {
    return fs::path(name);
}

void print_message(const char* text) {
    std::fputs(text, stdout);
}

file_identity identify_open_file(std::FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

bool open_folder(const fs::path& path, output_folder& folder) {
    folder.path = path;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    // A folder that may be searched and written but not listed still takes
    // files; it cannot be flushed then.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    folder.handle = fd;
    return fd >= 0;
}

void close_folder(output_folder& folder) {
    if (folder.handle != NO_HANDLE) close(descriptor(folder.handle));
    folder.handle = NO_HANDLE;
}

bool folder_refuses_renames(const output_folder& folder) {
#if defined(__linux__)
    int flags = 0;
    return ioctl(descriptor(folder.handle), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

entry_info look_up(const output_folder& folder, const fs::path& name) {
    entry_info info;
    struct stat st {};
    if (fstatat(descriptor(folder.handle), name.c_str(), &st, 0) != 0) {
        info.kind = errno == ENOENT ? entry_kind::absent : entry_kind::other;
        return info;
    }
    if (S_ISREG(st.st_mode)) {
        info.kind = entry_kind::regular;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        info.kind = entry_kind::device;
    } else {
        info.kind = entry_kind::other;
    }
    info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.attributes = static_cast<std::uint32_t>(st.st_mode & 07777);
    return info;
}

bool may_write(const output_folder& folder, const fs::path& name) {
    return faccessat(descriptor(folder.handle), name.c_str(), W_OK, AT_EACCESS) == 0;
}

io_status create_private_file(const output_folder& folder, const fs::path& name, native_handle& file) {
    const int fd =
        openat(descriptor(folder.handle), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return status_of(errno);
    file = fd;
    return io_status::ok;
}

bool give_final_attributes(native_handle file, const entry_info* replaced) {
    const mode_t bits = replaced != nullptr ? static_cast<mode_t>(replaced->attributes) : new_file_bits();
    if (fchmod(descriptor(file), bits) == 0) return true;
    // File systems without permission bits give every file the same ones.
    return errno == ENOSYS || errno == EPERM || is_unsupported(errno);
}

io_status open_for_writing(const output_folder& folder, const fs::path& name, bool exclusive, native_handle& file) {
    const int fd = openat(descriptor(folder.handle), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return status_of(errno);
    if (exclusive) {
        int locked;
        do locked = flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            close(fd);
            return io_status::failed;
        }
    }
    file = fd;
    return io_status::ok;
}

bool has_room_for(native_handle file, std::uint64_t old_length, std::uint64_t new_length) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && new_length > limit.rlim_cur) {
        return false;
    }
    if (new_length <= old_length) return true;
    struct statvfs space {};
    if (fstatvfs(descriptor(file), &space) != 0) return false;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // A block more than the growth, for the file system's own bookkeeping.
    return free_bytes > new_length - old_length + space.f_frsize;
}

bool write_at(native_handle file, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = offset == WRITE_IN_SEQUENCE
                                    ? write(descriptor(file), bytes, length)
                                    : pwrite(descriptor(file), bytes, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
        if (offset != WRITE_IN_SEQUENCE) offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

bool set_length(native_handle file, std::uint64_t length) {
    return ftruncate(descriptor(file), static_cast<off_t>(length)) == 0;
}

bool flush_file(native_handle file) {
    return flush_descriptor(descriptor(file));
}

bool close_file(native_handle file) {
    // Linux closes the descriptor even when close is interrupted.
    return close(descriptor(file)) == 0 || errno == EINTR;
}

void reserve_space(native_handle file, std::size_t length) {
#if defined(__linux__)
    if (length > 0) (void)fallocate(descriptor(file), 0, 0, static_cast<off_t>(length));
#else
    (void)file;
    (void)length;
#endif
}

io_status replace_file(const output_folder& folder, const fs::path& from, const fs::path& to,
                       const entry_info& /*replaced*/) {
    const int fd = descriptor(folder.handle);
    if (renameat(fd, from.c_str(), fd, to.c_str()) == 0) return io_status::ok;
    // A mount point (a file bind-mounted over the target) cannot be renamed
    // over, but can be written.
    return errno == EBUSY || errno == EXDEV ? io_status::denied : status_of(errno);
}

void remove_file(const output_folder& folder, const fs::path& name) {
    unlinkat(descriptor(folder.handle), name.c_str(), 0);
}

bool flush_folder(const output_folder& folder) {
    if (flush_descriptor(descriptor(folder.handle))) return true;
    // Some file systems cannot flush a folder at all; a folder opened only
    // for search (O_PATH) cannot be flushed either.
    return errno == EINVAL || errno == EBADF || errno == EROFS || is_unsupported(errno);
}

void ignore_write_signals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void remove_if_interrupted(const output_folder& folder, const fs::path& name) {
    pending_folder = -1;
    const std::string& native = name.native();
    if (native.size() >= PENDING_NAME_CAPACITY) return;
    std::memcpy(pending_name, native.c_str(), native.size() + 1);
    pending_folder = descriptor(folder.handle);
    for (const int signal_number : ENDING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_end;
        sigemptyset(&action.sa_mask);
        for (const int other : ENDING_SIGNALS) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

void keep_if_interrupted() {
    pending_folder = -1;
}
