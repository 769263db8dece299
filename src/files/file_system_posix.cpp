// The file operations on POSIX systems (Linux, macOS, the BSDs): everything
// in the output's folder goes through one descriptor of that folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files/console.h"
#include "files/file_system.h"
#include "files/file_system_extras.h"

namespace fs = std::filesystem;

namespace {

// A folder opened only to look inside it, where the system has such opens.
#if defined(O_PATH)
constexpr int O_PATH_OR_SEARCH = O_PATH;
#else
constexpr int O_PATH_OR_SEARCH = O_RDONLY;
#endif

int descriptor(native_handle handle) {
    return static_cast<int>(handle);
}

io_status status_of(int error) {
    switch (error) {
        case EEXIST: return io_status::exists;
        case ENOSPC:
        case EDQUOT: return io_status::full;
        case EACCES:
        case EPERM:
        case ELOOP: return io_status::denied;  // a link where none may be followed
        default: return io_status::failed;
    }
}

// ENOTSUP and EOPNOTSUPP are one code on Linux and two on some systems.
bool is_unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;  // NOLINT(misc-redundant-expression)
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

entry_info entry_of(const struct stat& st) {
    entry_info info;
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
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.owner = static_cast<std::uint32_t>(st.st_uid);
    info.group = static_cast<std::uint32_t>(st.st_gid);
    info.changed = extras::change_stamp(st);
    return info;
}

// Whether this process may give a file the group `group`.
bool may_give_group(gid_t group) {
    if (geteuid() == 0 || getegid() == group) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    }
    return false;
}

// A sticky folder that others may write (`or_group`: or its group), in
// which the system keeps users from taking over each other's names.
bool shared_sticky(const struct stat& folder, bool or_group) {
    const mode_t writers = or_group ? (S_IWOTH | S_IWGRP) : S_IWOTH;
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & writers) != 0;
}

// Whether an entry owned by `owner` in that folder is this user's or the
// folder owner's.
bool owned_here(const struct stat& folder, uid_t owner) {
    return owner == geteuid() || owner == folder.st_uid;
}

}  // namespace

fs::path path_from_argument(const char* name) {
    return fs::path(name);
}

std::FILE* open_input(const char* name) {
    return std::fopen(name, "rb");
}

std::FILE* open_regular_input(const char* name) {
    // Opened without waiting, then kept only where what was opened is a
    // regular file: a FIFO put in its place after a look would otherwise
    // hold the open until a writer comes.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* const file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

namespace {

// As many links as the system follows in one path.
constexpr int MAX_LINKS = 40;

// The text of the link `name` in the folder `dir`, where the sticky-folder
// rule lets it be followed; false (EACCES) where it may not be.
bool followable_link(int dir, const char* name, const struct stat& link, std::string& text) {
    struct stat folder {};
    if (fstat(dir, &folder) != 0) return false;
    if (shared_sticky(folder, true) && !owned_here(folder, link.st_uid)) {
        errno = EACCES;
        return false;
    }
    // The size the system gives is only a hint: its own links to open files
    // (/proc/self/fd/N, /proc/self/cwd) say 64 or 0 whatever they hold.  A
    // text that fills the buffer may have been cut, and is read again into
    // a larger one.
    constexpr std::size_t LONGEST_TEXT = std::size_t{1} << 16;
    std::size_t size = static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 0) + 2;
    if (size < PATH_MAX) size = PATH_MAX;
    for (; size <= LONGEST_TEXT; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t got = readlinkat(dir, name, buffer.data(), buffer.size());
        if (got <= 0) return false;
        if (static_cast<std::size_t>(got) >= buffer.size()) continue;
        text.assign(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }
    return false;
}

// Opens the folder `path` (from the folder `start`, or the current one) one
// name at a time, following each link met here, under the sticky-folder
// rule, and never letting the system follow one by itself; -1 where it
// cannot.
int walk_to_folder(int start, const fs::path& path, int& links) {
    int dir = path.is_absolute() ? open("/", O_PATH_OR_SEARCH | O_DIRECTORY | O_CLOEXEC)
              : start >= 0       ? fcntl(start, F_DUPFD_CLOEXEC, 0)
                                 : open(".", O_PATH_OR_SEARCH | O_DIRECTORY | O_CLOEXEC);
    for (const fs::path& part : path.relative_path()) {
        if (dir < 0) return -1;
        if (part.empty() || part == ".") continue;
        struct stat entry {};
        int next = -1;
        if (fstatat(dir, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            next = -1;
        } else if (!S_ISLNK(entry.st_mode)) {
            next = openat(dir, part.c_str(), O_PATH_OR_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else if (std::string text; ++links <= MAX_LINKS && followable_link(dir, part.c_str(), entry, text)) {
            next = walk_to_folder(dir, text, links);
        }
        close(dir);
        dir = next;
    }
    return dir;
}

// The folder `path`, opened without the system following any link itself.
// Where the system cannot open a folder for search alone, it is opened by
// its path as a whole.
int open_folder_safely(const fs::path& path) {
#if defined(O_PATH)
    int links = 0;
    return walk_to_folder(-1, path, links);
#else
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

}  // namespace

bool read_link(const fs::path& path, bool& is_link, fs::path& target) {
    is_link = false;
    const fs::path leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return true;
    const int dir = open_folder_safely(path.has_parent_path() ? path.parent_path() : fs::path("."));
    // A folder that cannot be reached holds no link; opening it fails later.
    if (dir < 0) return true;
    struct stat link {};
    bool ok = true;
    if (fstatat(dir, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        is_link = true;
        std::string text;
        ok = followable_link(dir, leaf.c_str(), link, text);
        if (ok) target = text;
    }
    close(dir);
    return ok;
}

void print_message(const char* text) {
    std::fputs(text, stdout);
}

file_identity identify_open_file(std::FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

file_identity identify_path(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

bool open_folder(const fs::path& path, output_folder& folder) {
    folder.path = path;
    const int found = open_folder_safely(path);
    // Open for reading, so that it can be flushed; a folder that may be
    // searched and written but not listed still takes files, and cannot be
    // flushed then.
    int fd = found >= 0 ? openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd >= 0 || errno != EACCES) {
        if (found >= 0) close(found);
    } else {
        fd = found;
    }
    folder.handle = fd;
    return fd >= 0;
}

void close_folder(output_folder& folder) {
    if (folder.handle != NO_HANDLE) close(descriptor(folder.handle));
    folder.handle = NO_HANDLE;
}

bool keep_folder(const output_folder& folder, output_folder& kept) {
    kept.path = folder.path;
    kept.handle = folder.handle == NO_HANDLE ? -1 : fcntl(descriptor(folder.handle), F_DUPFD_CLOEXEC, 0);
    if (kept.handle < 0) kept.handle = NO_HANDLE;
    return kept.handle != NO_HANDLE;
}

bool folder_refuses_renames(const output_folder& folder) {
    return extras::refuses_renames(descriptor(folder.handle));
}

entry_info look_up(const output_folder& folder, const fs::path& name) {
    struct stat st {};
    if (fstatat(descriptor(folder.handle), name.c_str(), &st, 0) != 0) {
        entry_info info;
        info.kind = errno == ENOENT ? entry_kind::absent : entry_kind::other;
        return info;
    }
    return entry_of(st);
}

entry_info look_up_open(native_handle file) {
    struct stat st {};
    if (fstat(descriptor(file), &st) != 0) {
        entry_info info;
        info.kind = entry_kind::other;
        return info;
    }
    return entry_of(st);
}

entry_info look_up_entry(const output_folder& folder, const fs::path& name, native_handle* handle) {
    const int dir = descriptor(folder.handle);
    struct stat st {};
    int fd = -1;
#if defined(O_PATH)
    if (handle != nullptr) fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    // Where a handle would mean opening the file (a device, say), none is
    // taken, and the name is asked.
    if (handle != nullptr) *handle = NO_HANDLE;
#endif
    const int looked = fd >= 0 ? fstat(fd, &st) : fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0) {
        if (fd >= 0) close(fd);
        entry_info info;
        info.kind = errno == ENOENT ? entry_kind::absent : entry_kind::other;
        return info;
    }
    if (handle != nullptr) *handle = fd;
    entry_info info = entry_of(st);
    if (S_ISLNK(st.st_mode)) info.kind = entry_kind::other;
    return info;
}

bool is_no_link(const output_folder& folder, const fs::path& name) {
    struct stat st {};
    if (fstatat(descriptor(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return !S_ISLNK(st.st_mode);
    return errno == ENOENT;
}

bool names_open_files(const output_folder& folder) {
    return extras::names_open_files(descriptor(folder.handle));
}

bool planted_by_another(const output_folder& folder, const entry_info& entry) {
    struct stat st {};
    if (fstat(descriptor(folder.handle), &st) != 0) return true;
    // A second name of a file can be made by anyone who may write the
    // folder: whose file it is says nothing of who put that name there.
    const bool another_name = entry.kind == entry_kind::regular && entry.links > 1;
    return shared_sticky(st, true) && (another_name || !owned_here(st, static_cast<uid_t>(entry.owner)));
}

bool may_write(const output_folder& folder, const fs::path& name, native_handle handle) {
    // Asked of the very file that was looked at, where the system names it.
    const std::string opened = handle != NO_HANDLE ? extras::descriptor_path(descriptor(handle)) : std::string();
    if (!opened.empty()) return faccessat(AT_FDCWD, opened.c_str(), W_OK, AT_EACCESS) == 0;
    return faccessat(descriptor(folder.handle), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

io_status create_unnamed_file(const output_folder& folder, file_use use, native_handle& file) {
    const int fd = extras::create_unnamed(descriptor(folder.handle), use == file_use::new_output ? 0666 : 0600);
    if (fd < 0) {
        if (errno == ENOSPC || errno == EDQUOT) return io_status::full;
        return errno == EACCES || errno == EPERM || errno == EROFS ? io_status::denied : io_status::failed;
    }
    file = fd;
    return io_status::ok;
}

io_status name_file(const output_folder& folder, native_handle file, const fs::path& name) {
    if (extras::link_unnamed(descriptor(file), descriptor(folder.handle), name.c_str()) == 0) return io_status::ok;
    return status_of(errno);
}

io_status create_new_file(const output_folder& folder, const fs::path& name, native_handle& file) {
    const int fd = openat(descriptor(folder.handle), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return status_of(errno);
    file = fd;
    return io_status::ok;
}

namespace {

// The bits a new file in the folder gets: those the folder's default ACL
// gives, where it has one, else 0666 less the process's mask.
mode_t new_file_bits(int folder) {
    const int from_acl = extras::default_acl_bits(folder);
    if (from_acl >= 0) return static_cast<mode_t>(from_acl);
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void give_new_file_bits(native_handle file, const output_folder& folder) {
    (void)fchmod(descriptor(file), new_file_bits(descriptor(folder.handle)));
}

bool give_final_attributes(native_handle file, const output_folder& folder, const fs::path& name,
                           const entry_info& replaced, native_handle replaced_handle) {
    const int fd = descriptor(file);
    const uid_t owner = static_cast<uid_t>(replaced.owner);
    const gid_t group = static_cast<gid_t>(replaced.group);
    mode_t bits = static_cast<mode_t>(replaced.attributes) & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    const bool root = geteuid() == 0;
    const bool our_group = may_give_group(group);
    // Owner and group first: changing them clears the set-ID bits.  Whether
    // they arrived is seen below.  Where the file has them already (a
    // user's own files, mostly), they are left: each change costs the file
    // system a transaction, and the file, new, has no set-ID bit to clear.
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const bool has_them = (!root || st.st_uid == owner) && st.st_gid == group;
    if ((root || our_group) && !has_them) {
        const int changed = fchown(fd, root ? owner : static_cast<uid_t>(-1), group);
        static_cast<void>(changed);
    }
    // The replaced file itself, through the handle that was looked at: never
    // whatever its name may lead to by now.
    if (!extras::copy_attributes(descriptor(replaced_handle), descriptor(folder.handle), name.c_str(),
                                 (folder.path / name).native(), fd)) {
        return false;
    }
    // The group's bits go only to the group they were for: a file that is
    // left in another group gets none, so that no one gains access.  Where
    // the ACL names users or groups, those bits are its mask, which their
    // access needs: such a file is not replaced.
    if (fstat(fd, &st) != 0) return false;
    if (st.st_gid != group && extras::has_named_acl_entries(fd)) return false;
    if (st.st_gid != group) bits &= ~static_cast<mode_t>(S_IRWXG);
    if ((st.st_mode & 07777) != bits) static_cast<void>(fchmod(fd, bits));
    // What the file got: a file system without owners or bits (FAT) gives
    // every file the same ones, and so matches.
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_mode & 07777) != bits) return false;
    if (root && st.st_uid != owner) return false;
    return !our_group || st.st_gid == group;
}

namespace {

// Takes the file's exclusive lock, waiting for another holder a few seconds
// at most: anyone who may read the file can hold a lock on it for ever.
bool lock_within_a_while(int fd) {
    constexpr auto LONGEST_WAIT = std::chrono::seconds(5);
    const auto until = std::chrono::steady_clock::now() + LONGEST_WAIT;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

}  // namespace

io_status open_for_writing(const output_folder& folder, const fs::path& name, write_access access,
                           native_handle& file) {
    const bool exclusive = access == write_access::exclusive;
    constexpr int FLAGS = O_CLOEXEC | O_NOCTTY;
    // A FIFO opened for reading too would never see its reader go.
    const int flags = access == write_access::descriptor ? FLAGS : FLAGS | O_NOFOLLOW;
    int fd = exclusive ? openat(descriptor(folder.handle), name.c_str(), O_RDWR | flags) : -1;
    if (fd < 0 && (!exclusive || errno == EACCES))
        fd = openat(descriptor(folder.handle), name.c_str(), O_WRONLY | flags);
    if (fd < 0) return status_of(errno);
    if (exclusive && !lock_within_a_while(fd)) {
        close(fd);
        return io_status::failed;
    }
    file = fd;
    return io_status::ok;
}

bool drop_program_bits(native_handle file) {
    const int fd = descriptor(file);
    extras::remove_capability(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    constexpr mode_t SET_ID = S_ISUID | S_ISGID;
    if ((st.st_mode & SET_ID) == 0 || fchmod(fd, st.st_mode & 07777 & ~SET_ID) == 0) return true;
    // A user who may not change the bits (not the file's owner) cannot keep
    // them either: the system takes them at that user's first write.
    return geteuid() != 0;
}

namespace {

// The blocks that mapping `bytes` more of a file may take besides the data:
// where blocks are mapped by blocks of 32-bit numbers (ext4 without
// extents, ext3), one for every block_size / 4 data blocks, with one more
// at each level of the map where it begins and ends; and a margin of 16
// blocks for the file system's own bookkeeping.
std::uint64_t map_blocks(std::uint64_t bytes, std::uint64_t block_size) {
    if (block_size < 512) block_size = 512;
    const std::uint64_t data = (bytes + block_size - 1) / block_size;
    constexpr std::uint64_t LEVELS = 3;
    constexpr std::uint64_t MARGIN = 16;
    return data / (block_size / 4) + 2 * LEVELS + MARGIN;
}

}  // namespace

bool guarantee_room(native_handle file, std::uint64_t new_length) {
    const int fd = descriptor(file);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && new_length > limit.rlim_cur) {
        return false;
    }
    if (new_length == 0) return true;
    const extras::room room = extras::reserve_blocks(fd, new_length);
    if (room == extras::room::reserved) return true;
    struct stat st {};
    struct statvfs space {};
    if (room == extras::room::failed || fstat(fd, &st) != 0 || fstatvfs(fd, &space) != 0) return false;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // Where every overwrite takes new blocks, the whole length must be free,
    // and some more for the trees that point to it.
    if (room == extras::room::count_all) return free_bytes > new_length + (std::uint64_t{1} << 20);
    // Else the blocks the file holds are counted: a file with holes may need
    // a block for every byte written.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t needed = held >= size ? (new_length > size ? new_length - size : 0) : new_length;
    return free_bytes > needed + map_blocks(needed, space.f_frsize) * space.f_frsize;
}

bool read_up_to(native_handle file, std::uint64_t offset, std::uint8_t* bytes, std::size_t length, std::size_t& got) {
    got = 0;
    while (got < length) {
        const ssize_t part = pread(descriptor(file), bytes + got, length - got, static_cast<off_t>(offset + got));
        if (part < 0 && errno == EINTR) continue;
        if (part < 0) return false;
        if (part == 0) break;
        got += static_cast<std::size_t>(part);
    }
    return true;
}

bool may_share_blocks(std::FILE* from) {
    return extras::may_share_blocks(fileno(from));
}

bool clone_from(native_handle file, std::FILE* from) {
    return extras::clone_into(descriptor(file), fileno(from));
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

bool flush_needs_confirmation(native_handle file) {
    return extras::folder_flush_may_miss_loss(descriptor(file));
}

native_handle keep_for_confirmation(native_handle file) {
    const int kept = fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0);
    return kept >= 0 ? kept : NO_HANDLE;
}

bool confirm_durable(native_handle kept) {
    if (kept == NO_HANDLE) return true;
    const bool flushed = flush_descriptor(descriptor(kept));
    close(descriptor(kept));
    return flushed;
}

bool close_file(native_handle file) {
    // Linux closes the descriptor even when close is interrupted.
    return close(descriptor(file)) == 0 || errno == EINTR;
}

void hint_room(native_handle file, std::size_t length) {
    extras::allocate_blocks(descriptor(file), length);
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
    const int dir = descriptor(folder.handle);
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) close(fd);
}

bool flush_folder(const output_folder& folder, const fs::path& name) {
    const int dir = descriptor(folder.handle);
    if (flush_descriptor(dir)) return true;
    // A folder that may be searched and written but not read was opened for
    // search only, and cannot be flushed itself: its file system is, through
    // the file just renamed.
    if (errno == EBADF) return extras::flush_file_system(dir, name.c_str());
    // Some file systems cannot flush a folder at all.
    return errno == EINVAL || errno == EROFS || is_unsupported(errno);
}
