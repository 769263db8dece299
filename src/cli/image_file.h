// Moving images between files and buffers.
#ifndef SIDEFOLD_CLI_IMAGE_FILE_H
#define SIDEFOLD_CLI_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "cli/file_system.h"
#include "cli/temporary_file.h"
#include "image/layout.h"

// The size of the file `name` where it can be told, else IMAGE_CAPACITY: a
// hint for obtaining memory, never a limit.
std::size_t expected_image_length(const char* name);

// An output begun before the input is read.  Where the output's folder is
// on the input's file system and that file system shares blocks between
// files (XFS with reflink, btrfs), its temporary file is made at once as a
// clone of the input; the input is then read from the clone, so that the
// image is the input as it was at one moment, and only its header is
// written.  Elsewhere, or when anything stands in the way, nothing is made
// and the output is written the ordinary way.  A clone that save_image does
// not take is removed when the draft goes.
struct output_draft {
    output_folder folder;
    std::filesystem::path name;  // the output, in `folder`
    temporary_file clone;        // open while the output is a clone

    output_draft() = default;
    output_draft(const output_draft&) = delete;
    output_draft& operator=(const output_draft&) = delete;
    ~output_draft();
};

void begin_output(const char* name, std::FILE* in, output_draft& draft);

// The input as it was read.
struct input_image {
    bool read_ok = false;                 // false after an I/O error
    bool more_data = false;               // the file goes on past IMAGE_CAPACITY bytes
    std::size_t length = 0;               // the file's length, up to IMAGE_CAPACITY
    file_identity identity;               // which file it is
    const std::uint8_t* bytes = nullptr;  // its header, at least
};

// Reads up to IMAGE_CAPACITY bytes of the input into `image` and sets its
// length, then reads one byte more, only to learn whether there is more.
// From a draft's clone only the header is read: the clone holds the rest,
// which save_image then takes from it.
input_image load_image(std::FILE* in, const output_draft& draft, image_buffer& image);

enum class save_status { saved, cannot_open, cannot_write };

// Writes the converted image as the file `name`, `input.length` bytes, so
// that a failure never leaves a damaged or partial file behind, and success
// means the image is on stable storage.  `output` holds the whole image, or
// only its header where the draft is a clone (which holds the rest).  A
// regular file is replaced by a complete, flushed temporary file from its
// own folder, through any symbolic link, keeping what made the file the
// user's (owner, group, ACLs, attributes, bits); devices, FIFOs and pipes
// are written where they are.  Where the folder refuses the temporary file
// or the rename, an existing file that the user may write is written in
// place, locked: only its header when it is still the input file as it was
// read, else the whole image once the space for it is reserved.
// `cannot_open`: the file cannot be created, or an existing one may not be
// written; `cannot_write`: writing failed.
save_status save_image(const char* name, image_buffer& output, const input_image& input, output_draft& draft);

#endif
