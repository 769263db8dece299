// The few file operations whose form differs between systems.  One
// implementation file per system (file_system_posix.cpp,
// file_system_windows.cpp); the policy that uses them is in image_file.cpp.
#ifndef SIDEFOLD_CLI_FILE_SYSTEM_H
#define SIDEFOLD_CLI_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

// The path that a command-line argument names.  On Windows arguments arrive
// in the ANSI code page, which the library's own narrow conversion ignores.
std::filesystem::path path_from_argument(const char* name);

// Prints one message to standard output as it stands; on a Windows console
// so that every name shows as typed.
void print_message(const char* text);

// How an operation ended.  `denied`: the system refused it for lack of
// permission (a read-only, sticky or append-only folder, a mount point);
// `exists`: the name is taken.
enum class io_status { ok, denied, exists, failed };

// A file or folder held open: a descriptor on POSIX systems, a handle on
// Windows; -1 when none.
using native_handle = std::intptr_t;
constexpr native_handle NO_HANDLE = -1;

// Which file a name or an open file is, across names and links.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool known = false;
};

file_identity identify_open_file(std::FILE* file);

inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

// The folder that holds the output, opened once; every later name is
// relative to it, so no path length limit applies beyond the folder's own.
struct output_folder {
    std::filesystem::path path;
    native_handle handle = NO_HANDLE;
};

bool open_folder(const std::filesystem::path& path, output_folder& folder);
void close_folder(output_folder& folder);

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
};

// What the name `name` in `folder` is, links followed.
entry_info look_up(const output_folder& folder, const std::filesystem::path& name);

// Whether the user may write the existing file, asked without opening it
// for reading.
bool may_write(const output_folder& folder, const std::filesystem::path& name);

// Creates the file `name` in `folder` for writing, only if no file has that
// name, readable and writable by its owner alone; on Windows hidden.
io_status create_private_file(const output_folder& folder, const std::filesystem::path& name, native_handle& file);

// Gives a new file the permission bits of the file it replaces
// (`replaced`), or for a new output those a new file gets.  Succeeds where
// the file system cannot set bits at all (FAT, some network shares).
bool give_final_attributes(native_handle file, const entry_info* replaced);

// Opens an existing file for writing, without truncating it.  With
// `exclusive`, no other run can write it until it is closed.
io_status open_for_writing(const output_folder& folder, const std::filesystem::path& name, bool exclusive,
                           native_handle& file);

// Whether the file, now `old_length` bytes long, may grow to `new_length`:
// the file system has the free space, and no file-size limit is in the way.
bool has_room_for(native_handle file, std::uint64_t old_length, std::uint64_t new_length);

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

// Closes the file; true when the system reported no delayed failure.
bool close_file(native_handle file);

// Reserves `length` bytes for a file about to be written, where that spares
// the file system work later; only a hint.
void reserve_space(native_handle file, std::size_t length);

// Renames `from` over `to` in the folder in one step; `replaced` is what
// `to` was.  On Windows a file that another process holds at that moment
// refuses for a short while, so the rename is retried for up to a second.
io_status replace_file(const output_folder& folder, const std::filesystem::path& from, const std::filesystem::path& to,
                       const entry_info& replaced);

void remove_file(const output_folder& folder, const std::filesystem::path& name);

// Makes the folder's entries (a rename just done) durable.  A folder that
// cannot be flushed at all counts as flushed.
bool flush_folder(const output_folder& folder);

// Write signals (a file-size limit, a reader gone) become failed writes.
void ignore_write_signals();

// From now on a signal that would end the process removes `name` from
// `folder` first, so that an interrupted run leaves no temporary file.
// Called before the file is made: a signal can arrive the moment the call
// that creates it returns.  Signals that were ignored stay ignored.
void remove_if_interrupted(const output_folder& folder, const std::filesystem::path& name);

// The file is gone or renamed: a signal removes nothing any more.
void keep_if_interrupted();

#endif
