// The browser page's entry points into the conversion.  The page hands over
// one image at a time in one input buffer and takes the result from one
// output buffer; both are obtained once and live as long as the page, as in
// the command-line tool.
#include <cstdint>
#include <cstdio>

#include "image/convert.h"
#include "image/layout.h"

namespace {

image_buffer input;
image_buffer output;
// Every line the tool would print for one image: at most the media line and
// 82 side lines.
char messages[4096];

}  // namespace

extern "C" {

// The buffer of IMAGE_CAPACITY bytes that takes an image; null when memory
// is short.
std::uint8_t* sidefold_input_buffer() {
    if (!input.bytes) {
        input = obtain_image_buffer();
        output = obtain_image_buffer();
    }
    return input.bytes && output.bytes ? input.bytes.get() : nullptr;
}

std::size_t sidefold_capacity() {
    return IMAGE_CAPACITY;
}

// Checks and converts the `length` bytes in the input buffer, in the tool's
// order; `more_data` says the file went on past the buffer, `name` is the
// file's name (UTF-8) for the messages.  Returns 1 when converted.
int sidefold_convert(std::size_t length, int more_data, int force, const char* name) {
    input.length = length;
    output.length = 0;
    std::FILE* lines = fmemopen(messages, sizeof messages, "w");
    if (lines == nullptr) return 0;
    bool converted = false;
    switch (check_image_size(length, more_data != 0)) {
        case image_size_status::too_short: std::fprintf(lines, "image too short: %s\n", name); break;
        case image_size_status::too_large: std::fprintf(lines, "image too large: %s\n", name); break;
        case image_size_status::fits:
            converted = convert_track_table(input, output, force != 0, lines) == conversion_result::converted;
            if (converted) std::fputs("converted\n", lines);
            break;
    }
    std::fclose(lines);
    if (!converted) output.length = 0;
    return converted ? 1 : 0;
}

// The lines of the last conversion, as the tool prints them.
const char* sidefold_messages() {
    return messages;
}

const std::uint8_t* sidefold_output() {
    return output.bytes.get();
}

std::size_t sidefold_output_length() {
    return output.length;
}

// Whether the last input holds its whole track table, so that a map of it
// means something.
int sidefold_table_complete() {
    return input.length >= HEADER_SIZE ? 1 : 0;
}

// Whether the input's track table, in its side-by-side order, has the track
// of `cylinder` and `side` (positions past the image read as empty).
int sidefold_track_in_use(int cylinder, int side) {
    if (cylinder < 0 || side < 0 || static_cast<std::size_t>(cylinder) >= CYLINDER_COUNT ||
        static_cast<std::size_t>(side) >= SIDE_COUNT) {
        return 0;
    }
    const std::size_t k = sequential_index(static_cast<std::size_t>(cylinder), static_cast<std::size_t>(side));
    return read_track_entry(input, k) != 0 ? 1 : 0;
}
}
