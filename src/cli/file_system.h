// The few file operations whose form differs between systems, in one place.
#ifndef SIDEFOLD_CLI_FILE_SYSTEM_H
#define SIDEFOLD_CLI_FILE_SYSTEM_H

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

// The path that a command-line argument names.  On Windows arguments arrive
// in the ANSI code page, which the library's own narrow conversion ignores.
std::filesystem::path path_from_argument(const char* name);

// std::fopen for a path, with a mode such as "rb".
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Whether `path`, whose status is `status`, exists but is no regular file:
// a device (/dev/null, NUL), a FIFO or pipe, a folder.  Such a name is
// written in place, never replaced.  Windows reports its devices as absent,
// so there the name is also asked what it is.
bool is_special_file(const std::filesystem::path& path, const std::filesystem::file_status& status);

// Whether the user may write the existing file `path`.  Where the system
// has no cheaper way to tell, by opening it for update, which changes
// nothing; on Windows by its read-only attribute, since holding it open there
// would make a run replacing it at the same moment fail.
bool may_write(const std::filesystem::path& path);

// Creates `path` for binary writing only if no file has that name; null
// otherwise (errno is EEXIST when the name is taken).
std::FILE* create_new_file(const std::filesystem::path& path);

// Renames `from` over `to` in one step.  On Windows a file that another
// process holds at that moment (a run replacing it too, a virus scanner)
// refuses for a short while, so the rename is tried again for up to a second.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// From now on an interrupt (Ctrl-C, SIGTERM, a hang-up) removes the file
// `path` before the process ends as the signal says, so that an interrupted
// run leaves no temporary file.  Called before the file is made: a signal
// can arrive the moment the system call that creates it returns.  Signals
// that were ignored stay ignored.
void remove_if_interrupted(const std::filesystem::path& path);

// The file is gone or renamed: an interrupt removes nothing any more.
void keep_if_interrupted();

// Reserves `length` bytes for a file about to be written.  Where the file
// system allocates blocks late, this spares it doing so in a rush when the
// file is renamed over an older one, which costs more than the whole write.
// Only a hint: writing reports any real failure.
void reserve_space(std::FILE* file, std::size_t length);

#endif
