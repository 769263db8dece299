// The file operations on POSIX systems (Linux, macOS, the BSDs): everything
// in the output's folder goes through one descriptor of that folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "cli/console.h"
#include "cli/file_system.h"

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
        case EACCES:
        case EPERM: return io_status::denied;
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

// The name by which the system reaches an open descriptor itself, or empty
// where it has none (no /proc).
std::string descriptor_path(int fd) {
#if defined(__linux__)
    if (access("/proc/self/fd", X_OK) == 0) return "/proc/self/fd/" + std::to_string(fd);
#else
    (void)fd;
#endif
    return {};
}

#if defined(__linux__)
// The names of a file's extended attributes (ACLs among them): `path` for a
// file by name, else `fd`.  A file system without them lists none.
bool attribute_names(const char* path, int fd, std::vector<std::string>& names) {
    names.clear();
    for (;;) {
        const ssize_t size = path != nullptr ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
        std::vector<char> list(static_cast<std::size_t>(size) + 1);
        const ssize_t got =
            path != nullptr ? listxattr(path, list.data(), list.size()) : flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
        if (got < 0) return false;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            names.emplace_back(list.data() + at);
            at += names.back().size() + 1;
        }
        return true;
    }
}

bool attribute_value(const char* path, int fd, const std::string& name, std::string& value) {
    for (;;) {
        const ssize_t size =
            path != nullptr ? getxattr(path, name.c_str(), nullptr, 0) : fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = path != nullptr ? getxattr(path, name.c_str(), &value[0], value.size())
                                            : fgetxattr(fd, name.c_str(), &value[0], value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return false;
        value.resize(static_cast<std::size_t>(got));
        return true;
    }
}

// The system's own labels (security.*) are given where the system allows;
// the user's attributes and ACLs must arrive.
bool is_system_label(const std::string& name) {
    return name.compare(0, 9, "security.") == 0;
}

// A file capability makes a program more than its user: an image never
// takes one.
bool is_capability(const std::string& name) {
    return name == "security.capability";
}

// Gives the file `to` exactly the extended attributes of the file `from`:
// the same names with the same values, and no others.
bool copy_attributes(const std::string& from, int to) {
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(from.c_str(), -1, wanted) || !attribute_names(nullptr, to, present)) return false;
    for (const std::string& name : wanted) {
        if (is_capability(name)) continue;
        std::string value;
        if (!attribute_value(from.c_str(), -1, name, value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        std::string given;
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
            !(attribute_value(nullptr, to, name, given) && given == value) && !is_system_label(name)) {
            return false;
        }
    }
    for (const std::string& name : present) {
        bool kept = false;
        for (const std::string& w : wanted) kept = kept || (w == name && !is_capability(name));
        if (kept || fremovexattr(to, name.c_str()) == 0 || errno == ENODATA) continue;
        if (!is_system_label(name)) return false;
    }
    return true;
}
#endif

}  // namespace

fs::path path_from_argument(const char* name) {
    return fs::path(name);
}

std::FILE* open_input(const char* name) {
    return std::fopen(name, "rb");
}

bool read_link(const fs::path& path, bool& is_link, fs::path& target) {
    is_link = false;
    const fs::path leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return true;
    const int dir =
        open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_PATH_OR_SEARCH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat link {};
    struct stat folder {};
    bool ok = true;
    if (fstatat(dir, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        is_link = true;
        // Read from the link's own folder, so that what is judged is what is read.
        std::vector<char> text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
        const ssize_t got = readlinkat(dir, leaf.c_str(), text.data(), text.size());
        ok = fstat(dir, &folder) == 0 && got > 0 && static_cast<std::size_t>(got) < text.size() &&
             (!shared_sticky(folder, false) || owned_here(folder, link.st_uid));
        if (ok) target = std::string(text.data(), static_cast<std::size_t>(got));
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
    if (handle != nullptr) fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

bool planted_by_another(const output_folder& folder, const entry_info& entry) {
    struct stat st {};
    if (fstat(descriptor(folder.handle), &st) != 0) return true;
    return shared_sticky(st, true) && !owned_here(st, static_cast<uid_t>(entry.owner));
}

bool may_write(const output_folder& folder, const fs::path& name, native_handle handle) {
    // Asked of the very file that was looked at, where the system names it.
    const std::string opened = handle != NO_HANDLE ? descriptor_path(descriptor(handle)) : std::string();
    if (!opened.empty()) return faccessat(AT_FDCWD, opened.c_str(), W_OK, AT_EACCESS) == 0;
    return faccessat(descriptor(folder.handle), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

io_status create_unnamed_file(const output_folder& folder, bool for_new_output, native_handle& file) {
#if defined(__linux__) && defined(O_TMPFILE)
    // Naming it later needs /proc, or root's right to link any descriptor.
    if (geteuid() != 0 && descriptor_path(0).empty()) return io_status::failed;
    const int fd = openat(descriptor(folder.handle), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, for_new_output ? 0666 : 0600);
    if (fd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? io_status::denied : io_status::failed;
    file = fd;
    return io_status::ok;
#else
    (void)folder;
    (void)for_new_output;
    (void)file;
    return io_status::failed;
#endif
}

io_status name_file(const output_folder& folder, native_handle file, const fs::path& name) {
#if defined(__linux__) && defined(AT_EMPTY_PATH)
    const int dir = descriptor(folder.handle);
    if (linkat(descriptor(file), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return io_status::ok;
    if (errno == EEXIST) return io_status::exists;
    const std::string opened = descriptor_path(descriptor(file));
    if (!opened.empty() && linkat(AT_FDCWD, opened.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return io_status::ok;
    }
    return status_of(errno);
#else
    (void)folder;
    (void)file;
    (void)name;
    return io_status::failed;
#endif
}

io_status create_new_file(const output_folder& folder, const fs::path& name, bool /*replacing*/, native_handle& file) {
    const int fd = openat(descriptor(folder.handle), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return status_of(errno);
    file = fd;
    return io_status::ok;
}

namespace {

// The bits a new file in the folder gets: those the folder's default ACL
// gives, where it has one, else 0666 less the process's mask.
mode_t new_file_bits(int dir) {
#if defined(__linux__)
    // system.posix_acl_default: a 4-byte version, then entries of a 2-byte
    // tag, 2-byte permissions and 4-byte id, all little-endian.
    unsigned char acl[4 + 8 * 64];
    ssize_t size = fgetxattr(dir, "system.posix_acl_default", acl, sizeof acl);
    const std::string opened = descriptor_path(dir);
    if (size < 0 && errno == EBADF && !opened.empty()) {
        size = getxattr(opened.c_str(), "system.posix_acl_default", acl, sizeof acl);  // a folder opened for search
    }
    if (size >= 4 && (size - 4) % 8 == 0) {
        constexpr unsigned USER_OBJ = 0x01;
        constexpr unsigned GROUP_OBJ = 0x04;
        constexpr unsigned MASK = 0x10;
        constexpr unsigned OTHER = 0x20;
        mode_t user = 0;
        mode_t group = 0;
        mode_t mask = 0;
        mode_t other = 0;
        bool has_mask = false;
        for (ssize_t at = 4; at + 8 <= size; at += 8) {
            const unsigned tag = acl[at] | (acl[at + 1] << 8);
            const mode_t perm = static_cast<mode_t>((acl[at + 2] | (acl[at + 3] << 8)) & 7);
            if (tag == USER_OBJ) user = perm;
            if (tag == GROUP_OBJ) group = perm;
            if (tag == OTHER) other = perm;
            if (tag == MASK) {
                mask = perm;
                has_mask = true;
            }
        }
        return static_cast<mode_t>(((user << 6) | ((has_mask ? mask : group) << 3) | other) & 0666);
    }
#else
    (void)dir;
#endif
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
    const mode_t bits = static_cast<mode_t>(replaced.attributes) & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    const bool root = geteuid() == 0;
    const bool our_group = may_give_group(group);
    // Owner and group first: changing them clears the set-ID bits.  Whether
    // they arrived is seen below.
    if (root || our_group) {
        const int changed = fchown(fd, root ? owner : static_cast<uid_t>(-1), group);
        static_cast<void>(changed);
    }
#if defined(__linux__)
    // The replaced file itself, through the handle that was looked at: never
    // whatever its name may lead to by now.
    const std::string old_file =
        replaced_handle != NO_HANDLE ? descriptor_path(descriptor(replaced_handle)) : std::string();
    if (old_file.empty() || !copy_attributes(old_file, fd)) return false;
#else
    (void)replaced_handle;
#endif
    (void)folder;
    (void)name;
    (void)fchmod(fd, bits);
    // What the file got: a file system without owners or bits (FAT) gives
    // every file the same ones, and so matches.
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_mode & 07777) != bits) return false;
    if (root && st.st_uid != owner) return false;
    return !our_group || st.st_gid == group;
}

io_status open_for_writing(const output_folder& folder, const fs::path& name, bool exclusive, native_handle& file) {
    constexpr int FLAGS = O_CLOEXEC | O_NOCTTY;
    // A FIFO opened for reading too would never see its reader go.
    const int flags = exclusive ? FLAGS | O_NOFOLLOW : FLAGS;
    int fd = exclusive ? openat(descriptor(folder.handle), name.c_str(), O_RDWR | flags) : -1;
    if (fd < 0 && (!exclusive || errno == EACCES))
        fd = openat(descriptor(folder.handle), name.c_str(), O_WRONLY | flags);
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

bool reserve_room(native_handle file, std::uint64_t new_length) {
    const int fd = descriptor(file);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && new_length > limit.rlim_cur) {
        return false;
    }
    if (new_length == 0) return true;
    struct statvfs space {};
    if (fstatvfs(fd, &space) != 0) return false;
    // A block more, for the file system's own bookkeeping.
    std::uint64_t margin = space.f_frsize;
#if defined(__linux__)
    struct statfs about {};
    if (fstatfs(fd, &about) != 0) return false;
    // Where every overwrite goes to new blocks, blocks the file holds are no
    // room at all: the whole length must be free, and some for the trees
    // that point to it.
    constexpr unsigned long COPY_ON_WRITE[] = {0x9123683E, 0xCA451A4E, 0x2FC12FC1};  // btrfs, bcachefs, ZFS
    bool copy_on_write = false;
    for (const unsigned long type : COPY_ON_WRITE) {
        copy_on_write = copy_on_write || static_cast<unsigned long>(about.f_type) == type;
    }
    if (copy_on_write) {
        margin = std::uint64_t{1} << 20;
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        return free_bytes > new_length + margin;
    }
    // Blocks shared with another file (a clone) are given their own copy
    // first, then blocks for the whole range, holes included; the length
    // stays.
    int reserved;
    do reserved = fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_length));
    while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return false;
    do reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_length));
    while (reserved != 0 && errno == EINTR);
    if (reserved == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return false;
#endif
    // Where blocks cannot be reserved, the blocks the file holds are counted:
    // a file with holes may need a block for every byte written.
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t needed = held >= size ? (new_length > size ? new_length - size : 0) : new_length;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return free_bytes > needed + margin;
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
#if defined(__linux__)
    // XFS, btrfs, bcachefs, OCFS2, ZFS and NFS take FICLONE.
    constexpr unsigned long SHARING[] = {0x58465342, 0x9123683E, 0xCA451A4E, 0x7461636F, 0x2FC12FC1, 0x6969};
    struct statfs about {};
    if (fstatfs(fileno(from), &about) != 0) return false;
    for (const unsigned long type : SHARING) {
        if (static_cast<unsigned long>(about.f_type) == type) return true;
    }
    return false;
#else
    (void)from;
    return false;
#endif
}

bool clone_from(native_handle file, std::FILE* from) {
#if defined(__linux__) && defined(FICLONE)
    const int fd = descriptor(file);
#if defined(FS_IOC_FSGETXATTR) && defined(FS_XFLAG_COWEXTSIZE)
    // On XFS a clone's later writes reserve copy-on-write space in extents
    // of 128 KiB unless told otherwise: one block is all a header needs.
    struct fsxattr attributes {};
    if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0) {
        attributes.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
        attributes.fsx_cowextsize = 4096;
        (void)ioctl(fd, FS_IOC_FSSETXATTR, &attributes);
    }
#endif
    return ioctl(fd, FICLONE, fileno(from)) == 0;
#else
    (void)file;
    (void)from;
    return false;
#endif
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
    const int dir = descriptor(folder.handle);
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) close(fd);
}

bool flush_folder(const output_folder& folder, const fs::path& name) {
    const int dir = descriptor(folder.handle);
    if (flush_descriptor(dir)) return true;
    // A folder that may be searched and written but not read was opened for
    // search only (O_PATH), and cannot be flushed itself: its file system
    // is, through the file just renamed.
    if (errno == EBADF) {
#if defined(__linux__)
        for (const int access_mode : {O_RDONLY, O_WRONLY}) {
            const int fd = openat(dir, name.c_str(), access_mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) continue;
            const bool synced = syncfs(fd) == 0;
            close(fd);
            return synced;
        }
#else
        (void)name;
#endif
        sync();
        return true;
    }
    // Some file systems cannot flush a folder at all.
    return errno == EINVAL || errno == EROFS || is_unsupported(errno);
}
