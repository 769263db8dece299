// libFuzzer target: arbitrary bytes, of any length, through the size check
// and the conversion the tool runs, with the outcome checked against the
// format's rules rather than against the code.  The first input byte's low
// bit picks `force`; the rest is the image file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert.h"
#include "layout.h"

namespace {

const char MEDIA_LINE[] = "not SEQTRK format: type is 0x";
const char SIDE_LINE[] = "not SEQTRK format: data on both sides\n";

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

    // The lines the rules call for, in their order.
    std::string expected;
    bool stop = false;
    if (file[27] != 0x40) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", file[27]);
        expected += std::string(MEDIA_LINE) + digits + "\n";
        stop = !force;
    }
    for (std::size_t c = 0; c < 82 && !stop; ++c) {
        if (entry(file, 82 + c) != 0) {
            expected += SIDE_LINE;
            stop = !force;
        }
    }
    require(lines == expected, "the diagnostic lines follow the checks");
    require((result == conversion_result::stopped) == stop, "stopped exactly when a check fails without force");
    if (result == conversion_result::stopped) return 0;

    const std::uint8_t* out = output.bytes.get();
    require(output.length == file_size, "the output is as long as the input");
    require(out[27] == 0x10, "the output media code is 0x10");
    require(std::memcmp(out, file, 27) == 0, "bytes before the media code are unchanged");
    require(std::memcmp(out + 28, file + 28, 4) == 0, "the size field is unchanged");
    require(std::memcmp(out + 688, file + 688, file_size - 688) == 0, "the track data is unchanged");
    for (std::size_t c = 0; c < 82; ++c) {
        for (std::size_t s = 0; s < 2; ++s) {
            require(std::memcmp(out + 32 + 4 * (2 * c + s), file + 32 + 4 * (82 * s + c), 4) == 0,
                    "output entry 2c+s holds input entry 82s+c");
        }
    }
    return 0;
}
