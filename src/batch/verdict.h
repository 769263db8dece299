// What a run over a collection makes of one image that fits in memory:
// SEQTRK to convert (one disk or a set), a D88 of another kind that needs
// nothing, or a problem, with the line sidefold prints for it.
#ifndef SIDEFOLD_BATCH_VERDICT_H
#define SIDEFOLD_BATCH_VERDICT_H

#include <cstdint>
#include <string>

#include "image/layout.h"

enum class verdict_kind { converts, needs_none, problem };

struct verdict {
    verdict_kind kind = verdict_kind::problem;
    std::uint8_t media = 0;  // the (first) disk's media code
    std::string line;        // for a problem: sidefold's line, without its line feed
};

// Judges `image` (`more_data`: the file goes on past it) and, when it
// converts, leaves the converted image in `converted`.
verdict judge_image(const image_buffer& image, bool more_data, image_buffer& converted);

#endif
