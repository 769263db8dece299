// The few file operations whose form differs between systems.  One
// implementation file per system (file_system_posix.cpp,
// file_system_windows.cpp); the policy that uses them is in image_file.cpp,
// the console in console.h and the signals in signals.h.
#ifndef SIDEFOLD_FILES_FILE_SYSTEM_H
#define SIDEFOLD_FILES_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

// Whether `path` is a symbolic link, and if so what it reads; false when
// the link cannot be read, or may not be followed: a link in a sticky folder
// that others may write is followed only when it is this user's or the
// folder owner's, as the system itself would allow for a plain open.
bool read_link(const std::filesystem::path& path, bool& is_link, std::filesystem::path& target);

// How an operation ended.  `denied`: the system refused it for lack of
// permission (a read-only, sticky or append-only folder, a mount point);
// `exists`: the name is taken; `full`: the disk has no room for another
// file (no free block or inode, or the user's quota is used up).
enum class io_status { ok, denied, exists, full, failed };

// A file or folder held open: a descriptor on POSIX systems, a handle on
// Windows; -1 when none.
using native_handle = std::intptr_t;
constexpr native_handle NO_HANDLE = -1;

// Which file a name or an open file is, across names and links.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool known = false;
    std::uint64_t file_high = 0;  // the upper half of a 128-bit file ID (ReFS)
};

file_identity identify_open_file(std::FILE* file);

// Which file `path` names, links followed, looked at without opening it for
// reading (a FIFO is not waited on); unknown where it cannot be looked at.
file_identity identify_path(const std::filesystem::path& path);

inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file && a.file_high == b.file_high;
}

// The folder that holds the output, opened once; every later name is
// relative to it, so no path length limit applies beyond the folder's own.
struct output_folder {
    std::filesystem::path path;
    native_handle handle = NO_HANDLE;
};

bool open_folder(const std::filesystem::path& path, output_folder& folder);
void close_folder(output_folder& folder);

// A second handle on the folder that `folder` holds open, closed by
// close_folder: the very folder, wherever its path leads by the time it is
// used (to flush it later, say).
bool keep_folder(const output_folder& folder, output_folder& kept);

// Whether new names and renames in the folder are sure to be refused though
// its permissions allow them (an append-only folder), so that no temporary
// file is made that could not be renamed or removed again.
bool folder_refuses_renames(const output_folder& folder);

enum class entry_kind {
    absent,   // no file of that name (or a link to none)
    regular,  // a regular file: replaced through a temporary file
    device,   // a device, FIFO or pipe: written where it is
    other,    // a folder or anything else that cannot take an image
};

struct entry_info {
    entry_kind kind = entry_kind::absent;
    file_identity identity;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;  // permission bits, or Windows attributes
    std::uint64_t links = 1;       // names the file has; 0 once it is deleted
    std::uint32_t owner = 0;       // user and group, where the system has them
    std::uint32_t group = 0;
    // When its content or attributes last changed, in the system's own
    // count (its change time), so that two looks tell a change between
    // them; 0 where the system does not tell.
    std::uint64_t changed = 0;
};

// What the name `name` in `folder` is, links followed.
entry_info look_up(const output_folder& folder, const std::filesystem::path& name);

// What the entry `name` in `folder` itself is: a link is `other`.  Where
// `handle` is given, it is set to a handle on that very entry, opened
// without following a link and without opening a device, from which later
// calls read the file's properties (NO_HANDLE where none could be had).
entry_info look_up_entry(const output_folder& folder, const std::filesystem::path& name,
                         native_handle* handle = nullptr);

// Whether `name` in `folder` is sure to be no link (absent, or anything
// else): the name need not be walked again for links.  False where the
// system cannot tell without following it.
bool is_no_link(const output_folder& folder, const std::filesystem::path& name);

// Whether the existing entry was put in a shared folder by another user:
// a sticky folder that others (or its group) may write, and an entry owned
// by neither this user nor the folder's owner.  Such a file is refused as
// the system refuses it for a plain open that creates.
bool planted_by_another(const output_folder& folder, const entry_info& entry);

// Whether the folder's entries are the links that the system gives open
// files (/proc/self/fd), which it follows to the open file itself, not by
// their text.
bool names_open_files(const output_folder& folder);

// What an open file is now.
entry_info look_up_open(native_handle file);

// Whether the user may write the existing file `name`, asked without
// opening it for writing; `handle` is from look_up_entry.
bool may_write(const output_folder& folder, const std::filesystem::path& name, native_handle handle);

// What a file is made for: a new output, which gets the bits that a new
// file in its folder gets (the process's mask, or the folder's default
// ACL), or the replacement of a file, which is readable and writable by its
// owner alone until it gets that file's.
enum class file_use { new_output, replacement };

// Creates a file in `folder` that has no name yet, so that no other user
// can open it.  `failed` where the system cannot.
io_status create_unnamed_file(const output_folder& folder, file_use use, native_handle& file);

// Gives a file made by create_unnamed_file the name `name` in its folder;
// `exists` when the name is taken.
io_status name_file(const output_folder& folder, native_handle file, const std::filesystem::path& name);

// Creates the file `name` in `folder` for writing and reading, only if no
// file has that name; on Windows hidden.  It is readable and writable by
// its owner alone from the moment it exists.
io_status create_new_file(const output_folder& folder, const std::filesystem::path& name, native_handle& file);

// Gives a file made by create_new_file, once it holds the whole image, the
// bits a new file in `folder` gets (the process's mask, or the folder's
// default ACL).  Where the file system will not change bits (FAT, a view
// that refuses chmod), the file keeps the private ones it has.
void give_new_file_bits(native_handle file, const output_folder& folder);

// Gives a file made to replace `name` in `folder` what made that file the
// user's, read from `replaced_handle` (from look_up_entry), a handle on the
// replaced file itself: its owner and group where this process may give
// them, its extended attributes and ACLs, and its permission bits, less the
// set-user-ID and set-group-ID bits (an image is not a program) and less any
// file capability.  False when the file system has such a property and the
// new file did not get it.
bool give_final_attributes(native_handle file, const output_folder& folder, const std::filesystem::path& name,
                           const entry_info& replaced, native_handle replaced_handle);

// Opens an existing file for writing, without truncating it, never through
// a link but for `descriptor`.  `shared`: as a device is; `descriptor`: a
// device named by the system's own link to an open file (/proc/self/fd/N),
// which is followed; `exclusive`: as a file written in place, also for
// reading where the user may, once no other run holds the file (waiting a
// few seconds at most, then `failed`), and no other run can write it until
// it is closed.
enum class write_access { shared, descriptor, exclusive };

io_status open_for_writing(const output_folder& folder, const std::filesystem::path& name, write_access access,
                           native_handle& file);

// Takes from a file about to be written where it is the set-user-ID and
// set-group-ID bits and any file capability (an image is not a program);
// false where they stay.
bool drop_program_bits(native_handle file);

// Makes sure that the first `new_length` bytes of the file can be written
// without running out of space: reserves the blocks where the file system
// can (unsharing blocks shared with other files first), else counts the
// blocks the file holds against the free space; on a file system whose
// every overwrite takes new blocks (btrfs), the whole length is counted
// against the free space; and no file-size limit is in the way.  False when
// that is not so, or cannot be told.
bool guarantee_room(native_handle file, std::uint64_t new_length);

// Reads up to `length` bytes at `offset`, fewer at the end of the file, into
// `got`; false after an I/O error.
bool read_up_to(native_handle file, std::uint64_t offset, std::uint8_t* bytes, std::size_t length, std::size_t& got);

// Whether the file system that holds `from` may share blocks between files.
bool may_share_blocks(std::FILE* from);

// Makes the empty file `file` a copy of `from` that shares its blocks, in one
// step that no writer of `from` can split, where the file system can (XFS
// with reflink, btrfs); false where it cannot, and `file` is still empty.
bool clone_from(native_handle file, std::FILE* from);

// The offset that writes at the file's current position, as devices and
// FIFOs need.
constexpr std::uint64_t WRITE_IN_SEQUENCE = ~std::uint64_t{0};

// Writes the bytes at `offset`, in one request unless the system takes
// fewer.  True when all were written.
bool write_at(native_handle file, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);

// Cuts the file to `length` bytes.
bool set_length(native_handle file, std::uint64_t length);

// Flushes the file's data to stable storage.
bool flush_file(native_handle file);

// Whether the file's file system can report a folder flushed though the
// entries it should cover were lost (XFS once it has shut down), where a
// flush of the file itself tells.  Asked once, when the file is made.
bool flush_needs_confirmation(native_handle file);

// A second handle on such a file, about to be closed and put in place;
// NO_HANDLE where none can be had.  confirm_durable flushes it once more,
// after the folder, and closes it; true for NO_HANDLE.
native_handle keep_for_confirmation(native_handle file);
bool confirm_durable(native_handle kept);

// Closes the file; true when the system reported no delayed failure.
bool close_file(native_handle file);

// Reserves `length` bytes for a file about to be written, where that spares
// the file system work later; only a hint.
void hint_room(native_handle file, std::size_t length);

// Renames `from` over `to` in the folder in one step; `replaced` is what
// `to` was.  On Windows a file that another process holds at that moment
// refuses for a short while, so the rename is retried for up to a second.
io_status replace_file(const output_folder& folder, const std::filesystem::path& from, const std::filesystem::path& to,
                       const entry_info& replaced);

// Removes the file; where the folder refuses that, cuts it to no bytes, so
// that at most an empty file is left.
void remove_file(const output_folder& folder, const std::filesystem::path& name);

// Makes the folder's entries (a rename to `name` just done) durable.  Where
// the folder cannot be opened for a flush, its whole file system is flushed
// through `name`.  A file system that cannot flush folders at all counts as
// flushed.
bool flush_folder(const output_folder& folder, const std::filesystem::path& name);

#endif
