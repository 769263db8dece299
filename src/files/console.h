// The command line and the console: what differs between systems in how
// arguments arrive and lines go out.  Implemented with the files, once per
// system (file_system_posix.cpp, file_system_windows.cpp).
#ifndef SIDEFOLD_FILES_CONSOLE_H
#define SIDEFOLD_FILES_CONSOLE_H

#include <cstdio>
#include <filesystem>

#include "image/messages.h"

// The path that a command-line argument names.  On Windows the arguments
// are UTF-8 (argument_text), which the library's own narrow conversion
// ignores.
std::filesystem::path path_from_argument(const char* name);

#ifdef _WIN32
#include <string>
// A command-line argument as Windows gives it (UTF-16), as the text that the
// tool reads.
std::string argument_text(const wchar_t* argument);

// Runs a command's `run` with the arguments Windows gives (UTF-16) as the
// text the tool reads, whatever the code page: each command's wmain.
int run_with_argument_texts(int argc, wchar_t** wide_argv, int (*run)(int, char**));
#endif

// Prints one message to standard output as it stands; on a Windows console
// so that every name shows as typed.
void print_message(const char* text);

// Opens the input for binary reading, however long its path.
std::FILE* open_input(const char* name);

// Opens `name` (links followed) for reading only where it is a regular file,
// and without waiting on a FIFO or a device where it is none: null for
// anything else, or where it cannot be opened.
std::FILE* open_regular_input(const char* name);

// Prints one of the tool's lines, with `name` where it takes one.
void print_line(message which, const char* name = "");

#endif
