// Moving images between files and buffers.
#ifndef SIDEFOLD_FILES_IMAGE_FILE_H
#define SIDEFOLD_FILES_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "files/file_system.h"
#include "files/temporary_file.h"
#include "image/layout.h"

// The size of the file `name` where it can be told, else IMAGE_CAPACITY: a
// hint for obtaining memory, never a limit.
std::size_t expected_image_length(const char* name);

// The input as it was read.
struct input_image {
    bool read_ok = false;                 // false after an I/O error
    bool more_data = false;               // the file goes on past IMAGE_CAPACITY bytes
    std::size_t length = 0;               // the file's length, up to IMAGE_CAPACITY
    file_identity identity;               // which file it is
    const std::uint8_t* bytes = nullptr;  // its header, at least; every disk's, for a set
    std::vector<disk_span> disks;         // the disks it holds: one, or each of a set
};

// Reads up to IMAGE_CAPACITY bytes of `in` into `image` and sets its
// length, then one byte more, only to learn whether there is more: what
// output_file::read_input does where there is no clone, for a run that only
// looks.
input_image read_image(std::FILE* in, image_buffer& image);

enum class save_status { saved, cannot_open, cannot_write };

// The output named on the command line, from before the input is read
// until the image is saved.
//
// Where the output's folder is on the input's file system and that file
// system shares blocks between files (XFS with reflink, btrfs), the output
// begins at once as a clone of the input in a temporary file; the input is
// then read from the clone, so that the image is the input as it was at one
// moment, and only its header is read and written.  Elsewhere, or when
// anything stands in the way, nothing is made and the output is written
// the ordinary way.  A clone that is not saved is removed when the object
// goes.
class output_file {
public:
    output_file(const char* name, std::FILE* in);
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    // Whether the output is a clone: only the header is read and converted.
    bool is_clone() const { return clone_.is_open(); }

    // Reads up to IMAGE_CAPACITY bytes of the input into `image` and sets
    // its length, then reads one byte more, only to learn whether there is
    // more.  From a clone only the header is read, or the whole file where
    // its size field says it may hold a set of disks: the clone holds the
    // rest, which save then takes from it.
    input_image read_input(std::FILE* in, image_buffer& image);

    // Writes the converted image, `input.length` bytes, so that a failure
    // never leaves a damaged or partial file behind, and success means the
    // image is on stable storage.  `converted` holds the whole image, or
    // only its header where the output is a clone (which is given only each
    // disk's header).  A regular file is
    // replaced by a complete, flushed temporary file from its own folder,
    // through any symbolic link, keeping what made the file the user's
    // (owner, group, ACLs, attributes, bits); devices, FIFOs and pipes are
    // written where they are.  Where the folder refuses the temporary file
    // or the rename, an existing file that the user may write is written in
    // place, locked: only each disk's header when it is still the input
    // file as it was read, else the whole image once the space for it is guaranteed.
    // `cannot_open`: the file cannot be created, or an existing one may not
    // be written; `cannot_write`: writing failed.  On `saved` the ending
    // signals may still be held (a file that took the target's place, or
    // one written in place), so that the run can say so before a signal
    // ends it: the caller releases them once it has.
    save_status save(image_buffer& converted, const input_image& input);

    // A run over many images makes their flushes together.  prepare does
    // what save does, but where the output is to take its place as a
    // temporary file without a name, it stops before that file's flush and
    // leaves it open (pending_file), so that the caller flushes it with
    // others; finish then puts it in place, as save would have.  Anything
    // else (a device, a file written in place, a temporary file named from
    // its making) is saved whole by prepare, and nothing is pending.
    save_status prepare(image_buffer& converted, const input_image& input);

    // The path of the folder the pending file goes into.
    const std::filesystem::path& pending_folder() const { return is_clone() ? folder_.path : target_folder_.path; }

    // The file to flush before finish; NO_HANDLE where nothing is pending.
    native_handle pending_file() const { return pending_ ? pending_temp().handle() : NO_HANDLE; }

    // Puts the pending file, flushed, in the output's place.  Empty where the
    // folder refused the rename after all: nothing was changed, and the
    // image is to be saved again the ordinary way (which has other ways for
    // such a folder).
    std::optional<save_status> finish();

private:
    save_status save_through_path(image_buffer& converted, const input_image& input);
    const temporary_file& pending_temp() const { return is_clone() ? clone_ : temp_; }

    const char* name_;
    output_folder folder_;        // the clone's folder
    std::filesystem::path leaf_;  // the output, in `folder_`
    temporary_file clone_;        // open while the output is a clone
    // Where the output is not a clone: the folder and name its path led to,
    // and, while a save is pending, its temporary file.
    output_folder target_folder_;
    std::filesystem::path target_leaf_;
    temporary_file temp_;
    bool defer_ = false;           // prepare, not save
    bool pending_ = false;         // prepare left the file unflushed
    entry_info pending_existing_;  // what the output's name was when it was looked at
};

#endif
