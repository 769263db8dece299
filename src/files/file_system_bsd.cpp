// The calls of file_system_extras.h on POSIX systems other than Linux
// (macOS, the BSDs): none of what Linux adds, so each says so, and the
// POSIX way is taken.
#include <unistd.h>

#include <cerrno>

#include "files/file_system_extras.h"

namespace extras {

std::string descriptor_path(int /*fd*/) {
    return {};
}

bool copy_attributes(int /*replaced*/, int /*folder*/, const char* /*name*/, const std::string& /*path*/, int /*to*/) {
    return true;
}

bool has_named_acl_entries(int /*fd*/) {
    return false;  // no ACL is copied here (copy_attributes)
}

void remove_capability(int /*fd*/) {}

int default_acl_bits(int /*folder*/) {
    return -1;
}

bool names_open_files(int /*folder*/) {
    return false;
}

bool refuses_renames(int /*folder*/) {
    return false;
}

bool may_share_blocks(int /*fd*/) {
    return false;
}

bool clone_into(int /*file*/, int /*from*/) {
    return false;
}

room reserve_blocks(int /*fd*/, std::uint64_t /*length*/) {
    return room::count_holes;
}

void allocate_blocks(int /*fd*/, std::size_t /*length*/) {}

int create_unnamed(int /*folder*/, mode_t /*bits*/) {
    errno = EOPNOTSUPP;
    return -1;
}

int link_unnamed(int /*fd*/, int /*folder*/, const char* /*name*/) {
    errno = EOPNOTSUPP;
    return -1;
}

bool folder_flush_may_miss_loss(int /*fd*/) {
    return false;
}

// The change time's full form: st_ctim as POSIX names it, st_ctimespec on
// macOS.
std::uint64_t change_stamp(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec& changed = st.st_ctimespec;
#else
    const struct timespec& changed = st.st_ctim;
#endif
    return static_cast<std::uint64_t>(changed.tv_sec) * 1000000000U + static_cast<std::uint64_t>(changed.tv_nsec);
}

bool flush_file_system(int /*folder*/, const char* /*name*/) {
    sync();
    return true;
}

}  // namespace extras
