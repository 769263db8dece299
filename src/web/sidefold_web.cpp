// The browser page's entry points into the conversion.  The page hands over
// one image at a time in one input buffer (its header, or the whole file
// where it may hold a set of disks) and takes the result from one output
// buffer; both are obtained once and live as long as the page, as in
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
// 82 side lines, for every disk of a set.
char messages[65536];
// The disks of the last image converted.
std::size_t disks = 0;

// Where the input's last disk's header ends: what a conversion changes
// lies before.
std::size_t last_header_end() {
    if (disks == 1) return HEADER_SIZE;
    disk_span disk = chained_disk(input, 0);
    for (std::size_t d = 1; d < disks; ++d) disk = chained_disk(input, disk.offset + disk.length);
    return disk.offset + HEADER_SIZE;
}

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

// The medium that a media code stands for ("2DD"), or "" for none.
const char* sidefold_media_name(int code) {
    const char* name = code >= 0 && code <= 0xFF ? media_name(static_cast<std::uint8_t>(code)) : nullptr;
    return name != nullptr ? name : "";
}

// Where the header holds the disk's length: a shorter length than the
// file's may begin a set of disks, which the page then hands over whole.
std::size_t sidefold_disk_size_offset() {
    return DISK_SIZE_OFFSET;
}

// Checks and converts an image of `length` bytes (at most IMAGE_CAPACITY;
// `more_data` says the file goes on past that), of which the input buffer
// holds the first `held`: the header (or all, when it is shorter), where
// the checks and the conversion depend on nothing else and the rest of a
// converted image is the input's own; or the whole file, which may hold a
// set of disks.  The output buffer then holds the converted bytes from the
// start to the end of the last disk's header; the rest is the input's own.
// `name` is the file's name (UTF-8) for the messages.  Returns 1 when
// converted.
int sidefold_convert(std::size_t length, std::size_t held, int more_data, int force, const char* name) {
    input.length = std::min(held, length < IMAGE_CAPACITY ? length : IMAGE_CAPACITY);
    output.length = 0;
    disks = disk_count(input);
    std::FILE* lines = fmemopen(messages, sizeof messages, "w");
    if (lines == nullptr) return 0;
    bool converted = false;
    const image_size_status size = check_image_size(length, more_data != 0);
    if (size != image_size_status::fits) {
        char line[4096];
        write_line(line, sizeof line, size_message(size), name);
        std::fputs(line, lines);
    } else {
        converted = convert_track_table(input, output, force != 0, lines) == conversion_result::converted;
        if (converted) std::fputs(message_format(message::converted), lines);
    }
    std::fclose(lines);
    output.length = converted ? std::min(output.length, last_header_end()) : 0;
    return converted ? 1 : 0;
}

// How many disks the last image held: 1, or each of a set.
std::size_t sidefold_disk_count() {
    return disks;
}

// The lines of the last conversion, as the tool prints them.
const char* sidefold_messages() {
    return messages;
}

// The tool's line for a file that cannot be read (`which` 0, with its name)
// or for memory that cannot be had (1, with no name), for the page to show
// as the tool would print it.
const char* sidefold_line(int which, const char* name) {
    write_line(messages, sizeof messages, which == 0 ? message::cannot_read : message::cannot_allocate, name);
    return messages;
}

const std::uint8_t* sidefold_output() {
    return output.bytes.get();
}

std::size_t sidefold_output_length() {
    return output.length;
}

// Whether a map of the last input's track table (its first disk's, for a
// set) means something: the input holds the whole table, and its media code
// is one of the D88 format's (2D, 2DD, 2HD, 1D, 1DD).  Any other code is no
// disk image at all, and its "table" is only bytes.
int sidefold_has_track_map() {
    if (input.length < HEADER_SIZE) return 0;
    return media_name(read_media_type(input)) != nullptr ? 1 : 0;
}

// Whether the input's track table, in its SEQTRK order (every track of side
// 0, then those of side 1), has the track of `cylinder` and `side`
// (positions past the image read as empty).
int sidefold_track_in_use(int cylinder, int side) {
    if (cylinder < 0 || side < 0 || static_cast<std::size_t>(cylinder) >= CYLINDER_COUNT ||
        static_cast<std::size_t>(side) >= SIDE_COUNT) {
        return 0;
    }
    const std::size_t k = sequential_index(static_cast<std::size_t>(cylinder), static_cast<std::size_t>(side));
    return read_track_entry(input, k) != 0 ? 1 : 0;
}
}
