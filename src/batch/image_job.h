// One image of a collection, from its file to its verdict and its line.
#ifndef SIDEFOLD_BATCH_IMAGE_JOB_H
#define SIDEFOLD_BATCH_IMAGE_JOB_H

#include <string>

#include "batch/collection.h"
#include "image/layout.h"

enum class image_outcome { converted, needs_none, problem };

struct image_report {
    image_outcome outcome = image_outcome::problem;
    std::string line;  // what standard output gets for it (with its line feed), or nothing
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

image_report run_image_job(const found_image& found, const job_settings& settings, job_buffers& buffers);

#endif
