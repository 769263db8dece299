// The browser page's entry points into the conversion.  The page hands over
// one image at a time in one input buffer and takes the result from one
// output buffer; both are obtained once and live as long as the page, as in
// the command-line tool.  The input buffer also takes a whole converted
// image while the page takes its checksum for the zip.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "image/convert.h"
#include "image/layout.h"
#include "image/messages.h"

namespace {

image_buffer input;
image_buffer output;
// Every line the tool would print for one image: at most the media line and
// 82 side lines.
char messages[4096];

// CRC-32 as zip files use it (reflected, polynomial 0xEDB88320), eight
// bytes a step: table[j][n] is the CRC of byte n followed by j zero bytes.
// Filled on first use rather than at compile time, which would put its
// 8 KiB into the page.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

const crc_tables& crc_table() {
    static crc_tables table{};
    if (table[0][1] != 0) return table;
    for (std::uint32_t n = 0; n < 256; n++) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
        table[0][n] = c;
    }
    for (std::size_t j = 1; j < 8; j++) {
        for (std::size_t n = 0; n < 256; n++) table[j][n] = (table[j - 1][n] >> 8U) ^ table[0][table[j - 1][n] & 0xFFU];
    }
    return table;
}

}  // namespace

extern "C" {

// The CRC-32 of `length` bytes at `bytes`, for the zip of converted images.
std::uint32_t sidefold_crc32(const std::uint8_t* bytes, std::size_t length) {
    const crc_tables& t = crc_table();
    std::uint32_t c = 0xFFFFFFFFU;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint32_t low =
            c ^ (static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8U |
                 static_cast<std::uint32_t>(bytes[i + 2]) << 16U | static_cast<std::uint32_t>(bytes[i + 3]) << 24U);
        c = t[7][low & 0xFFU] ^ t[6][(low >> 8U) & 0xFFU] ^ t[5][(low >> 16U) & 0xFFU] ^ t[4][low >> 24U] ^
            t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < length; i++) c = t[0][(c ^ bytes[i]) & 0xFFU] ^ (c >> 8U);
    return c ^ 0xFFFFFFFFU;
}

// The buffer of IMAGE_CAPACITY bytes that takes an image, or its header;
// null when memory is short.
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

// The bytes at the start of an image that a conversion may change.
std::size_t sidefold_header_size() {
    return HEADER_SIZE;
}

// The rest of the layout that the page shows and quotes in its help, so
// that its script writes none of these numbers itself (page.html's own
// text, for a browser without WebAssembly, still quotes them).
std::size_t sidefold_cylinder_count() {
    return CYLINDER_COUNT;
}

std::size_t sidefold_side_count() {
    return SIDE_COUNT;
}

std::size_t sidefold_media_type_offset() {
    return MEDIA_TYPE_OFFSET;
}

int sidefold_input_media_code() {
    return INPUT_MEDIA_CODE;
}

int sidefold_output_media_code() {
    return OUTPUT_MEDIA_CODE;
}

// Checks and converts an image of `length` bytes (at most IMAGE_CAPACITY;
// `more_data` says the file goes on past that), of which the input buffer
// holds only the first HEADER_SIZE, or all when it is shorter: the checks
// and the conversion depend on nothing else, and the rest of a converted
// image is the input's own.  The output buffer then holds the converted
// header.  `name` is the file's name (UTF-8) for the messages.  Returns 1
// when converted.
int sidefold_convert(std::size_t length, int more_data, int force, const char* name) {
    input.length = std::min(length, HEADER_SIZE);
    output.length = 0;
    std::FILE* lines = fmemopen(messages, sizeof messages, "w");
    if (lines == nullptr) return 0;
    bool converted = false;
    const image_size_status size = check_image_size(length, more_data != 0);
    if (size != image_size_status::fits) {
        std::fprintf(lines, message_format(size_message(size)), name);
    } else {
        converted = convert_track_table(input, output, force != 0, lines) == conversion_result::converted;
        if (converted) std::fputs(message_format(message::converted), lines);
    }
    std::fclose(lines);
    if (!converted) output.length = 0;
    return converted ? 1 : 0;
}

// The lines of the last conversion, as the tool prints them.
const char* sidefold_messages() {
    return messages;
}

// The tool's line for a file that cannot be read (`which` 0, with its name)
// or for memory that cannot be had (1, with no name), for the page to show
// as the tool would print it.
const char* sidefold_line(int which, const char* name) {
    // The name put in for %s by hand: printf's machinery would double the
    // module.
    const char* format = message_format(which == 0 ? message::cannot_read : message::cannot_allocate);
    std::size_t at = 0;
    const auto put = [&at](char c) {
        if (at + 1 < sizeof messages) messages[at++] = c;
    };
    for (; *format != '\0'; ++format) {
        if (format[0] == '%' && format[1] == 's') {
            for (const char* c = name; c != nullptr && *c != '\0'; ++c) put(*c);
            ++format;
        } else {
            put(*format);
        }
    }
    messages[at] = '\0';
    return messages;
}

const std::uint8_t* sidefold_output() {
    return output.bytes.get();
}

std::size_t sidefold_output_length() {
    return output.length;
}

// Whether a map of the last input's track table means something: the input
// holds the whole table, and its media code is one of the D88 format's
// (2D, 2DD, 2HD, 1D, 1DD: 0x00 to 0x40 in steps of 0x10). Any other code is
// no disk image at all, and its "table" is only bytes.
int sidefold_has_track_map() {
    if (input.length != HEADER_SIZE) return 0;
    const std::uint8_t code = read_media_type(input);
    return code <= 0x40U && (code & 0x0FU) == 0 ? 1 : 0;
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
