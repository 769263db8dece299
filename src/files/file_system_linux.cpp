// What Linux adds to POSIX for files: see file_system_extras.h.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "files/file_system_extras.h"

namespace {

// Where a file's extended attributes are read: a name (followed, as the
// system's name of a descriptor must be, or not), else a descriptor.
struct source {
    const char* path = nullptr;
    int fd = -1;
    bool follow = true;

    ssize_t list(char* names, std::size_t size) const {
        if (path == nullptr) return flistxattr(fd, names, size);
        return follow ? listxattr(path, names, size) : llistxattr(path, names, size);
    }
    ssize_t get(const char* name, void* value, std::size_t size) const {
        if (path == nullptr) return fgetxattr(fd, name, value, size);
        return follow ? getxattr(path, name, value, size) : lgetxattr(path, name, value, size);
    }
};

// The names of a file's extended attributes (ACLs among them).  A file
// system without them lists none.
bool attribute_names(const source& from, std::vector<std::string>& names) {
    names.clear();
    for (;;) {
        const ssize_t size = from.list(nullptr, 0);
        if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
        if (size == 0) return true;  // most files have none: no second look
        std::vector<char> list(static_cast<std::size_t>(size) + 1);
        const ssize_t got = from.list(list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
        if (got < 0) return false;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            names.emplace_back(list.data() + at);
            at += names.back().size() + 1;
        }
        return true;
    }
}

bool attribute_value(const source& from, const std::string& name, std::string& value) {
    for (;;) {
        const ssize_t size = from.get(name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = from.get(name.c_str(), &value[0], value.size());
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
bool copy_attributes_exactly(const source& from, int to) {
    const source target{nullptr, to};
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(from, wanted) || !attribute_names(target, present)) return false;
    for (const std::string& name : wanted) {
        if (is_capability(name)) continue;
        std::string value;
        if (!attribute_value(from, name, value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        std::string given;
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
            !(attribute_value(target, name, given) && given == value) && !is_system_label(name)) {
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

// The magic numbers of file systems, as statfs gives them.
constexpr unsigned long XFS = 0x58465342;
constexpr unsigned long BTRFS = 0x9123683E;
constexpr unsigned long BCACHEFS = 0xCA451A4E;
constexpr unsigned long OCFS2 = 0x7461636F;
constexpr unsigned long ZFS = 0x2FC12FC1;
constexpr unsigned long NFS = 0x6969;
constexpr unsigned long EXT4 = 0xEF53;  // ext2 and ext3 too
constexpr unsigned long TMPFS = 0x01021994;
constexpr unsigned long FAT = 0x4D44;
constexpr unsigned long EXFAT = 0x2011BAB0;

bool is_one_of(int fd, std::initializer_list<unsigned long> types) {
    struct statfs about {};
    if (fstatfs(fd, &about) != 0) return false;
    for (const unsigned long type : types) {
        if (static_cast<unsigned long>(about.f_type) == type) return true;
    }
    return false;
}

int retried_fallocate(int fd, int mode, std::uint64_t length) {
    int result;
    do result = fallocate(fd, mode, 0, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    return result;
}

bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace

namespace extras {

std::string descriptor_path(int fd) {
    if (access("/proc/self/fd", X_OK) != 0) return {};
    return "/proc/self/fd/" + std::to_string(fd);
}

bool copy_attributes(int replaced, int folder, const char* name, const std::string& path, int to) {
    struct stat looked {};
    if (fstat(replaced, &looked) != 0) return false;
    const auto same = [&looked](const struct stat& now) {
        return now.st_dev == looked.st_dev && now.st_ino == looked.st_ino;
    };
    // The replaced file itself, by the name the system gives its handle.
    const std::string opened = descriptor_path(replaced);
    if (!opened.empty()) return copy_attributes_exactly(source{opened.c_str(), -1, true}, to);
    // Without such names (no /proc): the file opened again, never through a
    // link, and known to be the same.
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat now {};
        const bool ok = fstat(fd, &now) == 0 && same(now) && copy_attributes_exactly(source{nullptr, fd}, to);
        close(fd);
        return ok;
    }
    // A file that may not be read: by its name, not followed, the same file
    // before and after.
    struct stat before {};
    struct stat after {};
    return fstatat(folder, name, &before, AT_SYMLINK_NOFOLLOW) == 0 && same(before) &&
           copy_attributes_exactly(source{path.c_str(), -1, false}, to) &&
           fstatat(folder, name, &after, AT_SYMLINK_NOFOLLOW) == 0 && same(after);
}

bool has_named_acl_entries(int fd) {
    // system.posix_acl_access, laid out as the default ACL is (below).
    std::string value;
    if (!attribute_value(source{nullptr, fd}, "system.posix_acl_access", value)) {
        return errno != ENODATA && errno != ENOTSUP;
    }
    if (value.size() < 4 || (value.size() - 4) % 8 != 0) return true;
    constexpr unsigned NAMED_USER = 0x02;
    constexpr unsigned NAMED_GROUP = 0x08;
    for (std::size_t at = 4; at + 8 <= value.size(); at += 8) {
        const unsigned tag = static_cast<unsigned char>(value[at]) | (static_cast<unsigned char>(value[at + 1]) << 8);
        if (tag == NAMED_USER || tag == NAMED_GROUP) return true;
    }
    return false;
}

void remove_capability(int fd) {
    static_cast<void>(fremovexattr(fd, "security.capability"));
}

int default_acl_bits(int folder) {
    // system.posix_acl_default: a 4-byte version, then entries of a 2-byte
    // tag, 2-byte permissions and 4-byte id, all little-endian.
    // A folder opened for search alone is read by the name of its handle.
    const std::string opened = descriptor_path(folder);
    const source from = !opened.empty() ? source{opened.c_str(), -1, true} : source{nullptr, folder};
    std::string value;
    if (!attribute_value(from, "system.posix_acl_default", value)) return -1;
    const auto* acl = reinterpret_cast<const unsigned char*>(value.data());
    const auto size = static_cast<ssize_t>(value.size());
    if (size < 4 || (size - 4) % 8 != 0) return -1;
    constexpr unsigned USER_OBJ = 0x01;
    constexpr unsigned GROUP_OBJ = 0x04;
    constexpr unsigned MASK = 0x10;
    constexpr unsigned OTHER = 0x20;
    unsigned user = 0;
    unsigned group = 0;
    unsigned mask = 0;
    unsigned other = 0;
    bool has_mask = false;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        const unsigned tag = acl[at] | (acl[at + 1] << 8);
        const unsigned perm = (acl[at + 2] | (acl[at + 3] << 8)) & 7;
        if (tag == USER_OBJ) user = perm;
        if (tag == GROUP_OBJ) group = perm;
        if (tag == OTHER) other = perm;
        if (tag == MASK) {
            mask = perm;
            has_mask = true;
        }
    }
    return static_cast<int>(((user << 6) | ((has_mask ? mask : group) << 3) | other) & 0666);
}

bool names_open_files(int folder) {
    constexpr unsigned long PROC = 0x9FA0;
    return is_one_of(folder, {PROC});
}

bool refuses_renames(int folder) {
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

bool may_share_blocks(int fd) {
    return is_one_of(fd, {XFS, BTRFS, BCACHEFS, OCFS2, ZFS, NFS});
}

bool clone_into(int file, int from) {
    return ioctl(file, FICLONE, from) == 0;
}

room reserve_blocks(int fd, std::uint64_t length) {
    // Only where overwrites are known to stay in the blocks a file holds do
    // those blocks count as room; elsewhere (btrfs, ZFS, and whatever a
    // layer such as overlayfs, FUSE or NFS may have below it) every
    // overwrite may take new blocks.
    if (!is_one_of(fd, {EXT4, XFS, TMPFS, FAT, EXFAT})) return room::count_all;
    // Blocks shared with another file (a clone) are given their own copy
    // first, then blocks for the whole range, holes included; the length
    // stays.
    if (retried_fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, length) != 0 && !unsupported(errno)) {
        return room::failed;
    }
    if (retried_fallocate(fd, FALLOC_FL_KEEP_SIZE, length) == 0) return room::reserved;
    return unsupported(errno) ? room::count_holes : room::failed;
}

void allocate_blocks(int fd, std::size_t length) {
    if (length > 0) (void)fallocate(fd, 0, 0, static_cast<off_t>(length));
}

int create_unnamed(int folder, mode_t bits) {
    // Naming it later needs /proc, or root's right to link any descriptor.
    if (geteuid() != 0 && descriptor_path(0).empty()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, bits);
}

int link_unnamed(int fd, int folder, const char* name) {
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    const std::string opened = descriptor_path(fd);
    if (opened.empty()) return -1;
    return linkat(AT_FDCWD, opened.c_str(), folder, name, AT_SYMLINK_FOLLOW);
}

std::uint64_t change_stamp(const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000U + static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

bool folder_flush_may_miss_loss(int fd) {
    return is_one_of(fd, {XFS});
}

bool flush_file_system(int folder, const char* name) {
    for (const int access_mode : {O_RDONLY, O_WRONLY}) {
        const int fd = openat(folder, name, access_mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        const bool synced = syncfs(fd) == 0;
        close(fd);
        return synced;
    }
    sync();
    return true;
}

}  // namespace extras
