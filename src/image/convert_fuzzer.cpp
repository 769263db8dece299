// libFuzzer target: arbitrary bytes, of any length, through the size check
// and the conversion the tool runs, with the outcome checked against the
// format's rules rather than against the code: a file whose size fields
// chain exactly to its end is a set of disks, each checked and converted
// within its own bytes.  The first input byte's low bit picks `force`; the
// rest is the image file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "layout.h"

namespace {

const char MEDIA_LINE[] = "not SEQTRK format: type is 0x";
const char SIDE_LINE[] = "not SEQTRK format: data on both sides\n";
const char SHORT_LINE[] = "not SEQTRK format: track table of ";

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

std::uint32_t entry(const std::uint8_t* image, std::size_t k) {
    const std::uint8_t* e = image + 32 + 4 * k;
    return e[0] | e[1] << 8 | e[2] << 16 | static_cast<std::uint32_t>(e[3]) << 24;
}

std::uint32_t size_field(const std::uint8_t* disk) {
    return disk[28] | disk[29] << 8 | disk[30] << 16 | static_cast<std::uint32_t>(disk[31]) << 24;
}

struct disk {
    std::size_t offset, length;
};

// The disks of the file: two or more where each header's size field leads
// to the next, at least a header long, and the last ends with the file;
// else the file is one disk.
std::vector<disk> disks_of(const std::uint8_t* file, std::size_t size) {
    std::vector<disk> found;
    for (std::size_t at = 0; at < size;) {
        const std::uint32_t length = at + 32 <= size ? size_field(file + at) : 0;
        if (length < 688 || length > size - at) return {{0, size}};
        found.push_back({at, length});
        at += length;
    }
    return found.size() >= 2 ? found : std::vector<disk>{{0, size}};
}

// The lines one disk's checks give, in their order; false where they stop.
bool disk_lines(const std::uint8_t* d, bool force, std::string& expected) {
    if (d[27] != 0x40) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", d[27]);
        expected += std::string(MEDIA_LINE) + digits + "\n";
        if (!force) return false;
    }
    // A first track inside the table, past the side-0 entries and on an
    // entry's boundary, is where a shorter table ends.
    std::uint32_t first = 0;
    for (std::size_t c = 0; c < 82; ++c) {
        const std::uint32_t e = entry(d, c);
        if (e != 0 && (first == 0 || e < first)) first = e;
    }
    if (first >= 360 && first < 688 && first % 4 == 0) {
        expected += std::string(SHORT_LINE) + std::to_string((first - 32) / 4) + " entries\n";
        return false;
    }
    for (std::size_t c = 0; c < 82; ++c) {
        if (entry(d, 82 + c) != 0) {
            expected += SIDE_LINE;
            if (!force) return false;
        }
    }
    return true;
}

// The buffers are obtained once, as in the tool; filled with a marker so
// that stale bytes would show.
image_buffer& input_buffer() {
    static image_buffer buffer = obtain_image_buffer();
    return buffer;
}
image_buffer& output_buffer() {
    static image_buffer buffer = obtain_image_buffer();
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool force = (data[0] & 1) != 0;
    const std::uint8_t* file = data + 1;
    const std::size_t file_size = size - 1;

    image_buffer& input = input_buffer();
    image_buffer& output = output_buffer();
    // What the loader hands over: at most the capacity, and whether more followed.
    input.length = file_size < IMAGE_CAPACITY ? file_size : IMAGE_CAPACITY;
    std::memset(input.bytes.get() + input.length, 0xA5, IMAGE_CAPACITY - input.length);
    if (input.length > 0) std::memcpy(input.bytes.get(), file, input.length);
    std::memset(output.bytes.get(), 0x5A, IMAGE_CAPACITY);

    const image_size_status size_status = check_image_size(input.length, file_size > IMAGE_CAPACITY);
    if (file_size < 688) {
        require(size_status == image_size_status::too_short, "a file under 688 bytes is too short");
        return 0;
    }
    if (file_size > IMAGE_CAPACITY) {
        require(size_status == image_size_status::too_large, "a file over the capacity is too large");
        return 0;
    }
    require(size_status == image_size_status::fits, "a file of 688 bytes to the capacity fits");

    char* text = nullptr;
    std::size_t text_size = 0;
    std::FILE* messages = open_memstream(&text, &text_size);
    require(messages != nullptr, "message stream opens");
    const conversion_result result = convert_track_table(input, output, force, messages);
    std::fclose(messages);
    const std::string lines(text, text_size);
    std::free(text);

    require(std::memcmp(input.bytes.get(), file, file_size) == 0, "the input buffer is never modified");

    // The lines the rules call for, in their order, disk by disk.
    const std::vector<disk> disks = disks_of(file, file_size);
    std::string expected;
    bool stop = false;
    for (std::size_t d = 0; d < disks.size() && !stop; ++d) stop = !disk_lines(file + disks[d].offset, force, expected);
    require(lines == expected, "the diagnostic lines follow the checks");
    require((result == conversion_result::stopped) == stop, "stopped exactly when a check stops it");
    if (result == conversion_result::stopped) return 0;

    const std::uint8_t* out = output.bytes.get();
    require(output.length == file_size, "the output is as long as the input");
    std::size_t copied_from = 0;
    for (const disk& d : disks) {
        const std::uint8_t* in_disk = file + d.offset;
        const std::uint8_t* out_disk = out + d.offset;
        require(std::memcmp(out + copied_from, file + copied_from, d.offset + 27 - copied_from) == 0,
                "bytes before each media code are unchanged");
        require(out_disk[27] == 0x10, "each disk's media code is 0x10");
        require(std::memcmp(out_disk + 28, in_disk + 28, 4) == 0, "the size field is unchanged");
        for (std::size_t c = 0; c < 82; ++c) {
            for (std::size_t s = 0; s < 2; ++s) {
                require(std::memcmp(out_disk + 32 + 4 * (2 * c + s), in_disk + 32 + 4 * (82 * s + c), 4) == 0,
                        "output entry 2c+s holds input entry 82s+c, within the disk");
            }
        }
        copied_from = d.offset + 688;
    }
    require(std::memcmp(out + copied_from, file + copied_from, file_size - copied_from) == 0,
            "the track data is unchanged");
    return 0;
}
