// What a run over a collection makes of one image that fits in memory:
// SEQTRK to convert, a D88 of another kind that needs nothing, or a
// problem, with the line sidefold prints for it.
#ifndef SIDEFOLD_BATCH_VERDICT_H
#define SIDEFOLD_BATCH_VERDICT_H

#include <cstdint>
#include <string>

#include "image/layout.h"

enum class verdict_kind { converts, needs_none, problem };

struct verdict {
    verdict_kind kind = verdict_kind::problem;
    std::uint8_t media = 0;  // the header's media code
    std::string line;        // for a problem: sidefold's line, without its line feed
};

// Judges `image` and, when it converts, leaves the converted image in
// `converted`.
verdict judge_image(const image_buffer& image, image_buffer& converted);

// The kind of media a code that needs no conversion stands for ("2DD").
const char* media_name(std::uint8_t media);

#endif
