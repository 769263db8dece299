// One image of a collection, from its file to its verdict and its line.
#ifndef SIDEFOLD_BATCH_IMAGE_JOB_H
#define SIDEFOLD_BATCH_IMAGE_JOB_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "batch/collection.h"
#include "files/image_file.h"
#include "files/temporary_file.h"
#include "image/layout.h"

enum class image_outcome { converted, needs_none, problem };

struct image_report {
    image_outcome outcome = image_outcome::problem;
    std::string line;  // what standard output gets for it (with its line feed), or nothing
    // Where the image was renamed to, when that folder is still to be
    // flushed before the image is reported; and the line that reports a
    // failed flush.
    std::vector<folder_flushes::entry> unflushed;
    std::string flush_failed;
    std::string open_failed;          // the line for an output whose place was taken meanwhile
    std::size_t unflushed_bytes = 0;  // written into a file still to flush
    // Not written while other files waited for their flush (a disk that
    // those files fill, say): to be tried again once they are in place.
    bool try_again = false;
};

// What every image of a run is done with.
struct job_settings {
    bool dry_run = false;
    bool verbose = false;
    std::string output_folder;  // empty: in place
};

// The two buffers of one thread: the image as read, and as converted.
struct job_buffers {
    image_buffer image;
    image_buffer converted;
};

// Judges the image and converts or copies it as the settings say.  A file
// put in place is flushed, but its folder is noted in `unflushed` (through
// the thread's record, leave_folder_flushes_to) for the run to flush.
//
// With `pending`, the output may instead be left as a file still to flush
// (output_file::prepare): then `pending` holds it, and the report is the
// one for when it is in place.
image_report run_image_job(const found_image& found, const job_settings& settings, job_buffers& buffers,
                           std::unique_ptr<output_file>* pending = nullptr);

#endif
