// Turns a single-sided double-track image whose track table lists the sides
// one after the other (SEQTRK) into a double-sided image with the table
// interleaved.  Nothing but the media code and the table order changes.
#ifndef SIDEFOLD_IMAGE_CONVERT_H
#define SIDEFOLD_IMAGE_CONVERT_H

#include <cstdio>

#include "layout.h"

enum class conversion_result { converted, stopped };

// Builds `output` from `input`, which it never modifies.  Each failed check
// prints its line on `messages`; without `force` the first one stops the
// conversion.  After `converted`, output.length == input.length.
conversion_result convert_track_table(const image_buffer& input, image_buffer& output, bool force,
                                      std::FILE* messages = stdout);

#endif
