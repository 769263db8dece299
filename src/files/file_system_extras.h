// What Linux adds to POSIX for files, for file_system_posix.cpp: extended
// attributes and ACLs, clones, reserved blocks, nameless files, the
// append-only flag.  Implemented in file_system_linux.cpp, and in
// file_system_bsd.cpp as the same calls where a system has none of it.
#ifndef SIDEFOLD_FILES_FILE_SYSTEM_EXTRAS_H
#define SIDEFOLD_FILES_FILE_SYSTEM_EXTRAS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace extras {

// The name by which the system reaches an open descriptor itself, or empty
// where it has none.
std::string descriptor_path(int fd);

// Gives the file `to` exactly the extended attributes and ACLs of the
// replaced file, `replaced` (a handle on it, opened without following a
// link), which is `name` in `folder` and `path` by its whole name: the same
// names with the same values, and no others, less a file capability.  True
// where there are none.
bool copy_attributes(int replaced, int folder, const char* name, const std::string& path, int to);

// Whether the file's ACL has entries for named users or groups (beyond
// its owner, group and others); true where that cannot be told.
bool has_named_acl_entries(int fd);
// Takes a file capability from the file, where it has one.
void remove_capability(int fd);

// The bits that the folder's default ACL gives a new file, or -1 where it
// has none.
int default_acl_bits(int folder);

// Whether the folder's entries are the system's links to open files
// (/proc/<pid>/fd), which it follows to the open file, not by their text.
bool names_open_files(int folder);

// Whether the folder takes no new name and no rename (append-only).
bool refuses_renames(int folder);

// Whether the file system that holds `fd` may share blocks between files,
// and makes the empty `file` a copy of `from` that shares its blocks.
bool may_share_blocks(int fd);
bool clone_into(int file, int from);

// How the first bytes of a file were made sure to be writable.
enum class room {
    reserved,     // the blocks are the file's own now
    count_all,    // every overwrite takes new blocks: the whole length must be free
    count_holes,  // the system reserves none: the blocks the file lacks must be free
    failed,
};
room reserve_blocks(int fd, std::uint64_t length);

// Allocates the blocks of a file about to be written, where that spares
// the file system work later.
void allocate_blocks(int fd, std::size_t length);

// A file in the folder with no name yet, or -1 (with errno) where there is
// none, and the name it is given later.
int create_unnamed(int folder, mode_t bits);
int link_unnamed(int fd, int folder, const char* name);

// Whether the file system that holds `fd` can report a folder flushed
// although the entries it should cover were lost: XFS, once it has shut
// down, still flushes folders, but fails every flush of a file.
bool folder_flush_may_miss_loss(int fd);

// The file's change time in nanoseconds, which any write or change of its
// attributes moves.
std::uint64_t change_stamp(const struct stat& st);

// Flushes the whole file system that holds the entry `name` of the folder.
bool flush_file_system(int folder, const char* name);

}  // namespace extras

#endif
