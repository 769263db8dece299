#include "convert.h"

#include <algorithm>
#include <cstring>

#include "messages.h"

conversion_result convert_track_table(const image_buffer& input, image_buffer& output, bool force,
                                      std::FILE* messages) {
    const std::uint8_t media = read_media_type(input);
    if (media != INPUT_MEDIA_CODE) {
        std::fprintf(messages, message_format(message::media_type), static_cast<unsigned>(media));
        if (!force) return conversion_result::stopped;
    }

    output.length = std::min(input.length, IMAGE_CAPACITY);
    if (output.length > 0) std::memcpy(output.bytes.get(), input.bytes.get(), output.length);
    write_media_type(output, OUTPUT_MEDIA_CODE);

    // Entries are always taken from the untouched input: re-placing within one
    // buffer would overwrite side-0 entries before they are read.
    for (std::size_t cylinder = 0; cylinder < CYLINDER_COUNT; ++cylinder) {
        for (std::size_t side = 0; side < SIDE_COUNT; ++side) {
            const std::size_t from = sequential_index(cylinder, side);
            move_track_entry(input, from, output, interleaved_index(cylinder, side));
            if (side == 1 && read_track_entry(input, from) != 0) {
                std::fputs(message_format(message::both_sides), messages);
                if (!force) return conversion_result::stopped;
            }
        }
    }
    return conversion_result::converted;
}
