/*
 * Maps the finding of examine_image to a verdict, running the conversion itself for a SEQTRK
 * image, so that `converts` means the result is already in `converted`.
 */
#include "batch/verdict.h"

#include "image/convert.h"
#include "image/messages.h"

verdict judge_image(const image_buffer& image, bool more_data, image_buffer& converted) {
    const image_verdict examined = examine_image(image, more_data);
    verdict result;
    // Set for every kind: a dry run prints it for an image that needs none.
    result.media = examined.media;
    switch (examined.kind) {
        case image_kind::seqtrk: {
            // Every check passed: the conversion prints nothing, and stops
            // on nothing.
            const bool done = convert_track_table(image, converted, false, stdout) == conversion_result::converted;
            result.kind = done ? verdict_kind::converts : verdict_kind::problem;
            return result;
        }
        case image_kind::needs_none: result.kind = verdict_kind::needs_none; return result;
        case image_kind::problem: break;
    }
    // The name stays empty because the caller puts its own in front.
    result.line = format_line(examined.line, "", examined.value);
    if (!result.line.empty() && result.line.back() == '\n') result.line.pop_back();
    return result;
}
