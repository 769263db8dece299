#include "layout.h"

#include <new>

namespace {

constexpr std::size_t entry_offset(std::size_t k) {
    return TRACK_TABLE_OFFSET + TRACK_ENTRY_SIZE * k;
}

std::uint8_t read_byte(const image_buffer& image, std::size_t position) {
    if (position >= image.length || position >= IMAGE_CAPACITY) return 0;
    return image.bytes[position];
}

}  // namespace

image_buffer obtain_image_buffer() {
    image_buffer image;
    image.bytes.reset(new (std::nothrow) std::uint8_t[IMAGE_CAPACITY]);
    return image;
}

image_size_status check_image_size(std::size_t length, bool more_data) {
    if (more_data || length > IMAGE_CAPACITY) return image_size_status::too_large;
    if (length < HEADER_SIZE) return image_size_status::too_short;
    return image_size_status::fits;
}

std::uint8_t read_media_type(const image_buffer& image) {
    return read_byte(image, MEDIA_TYPE_OFFSET);
}

void write_media_type(image_buffer& image, std::uint8_t code) {
    image.bytes[MEDIA_TYPE_OFFSET] = code;
}

std::uint32_t read_track_entry(const image_buffer& image, std::size_t k) {
    const std::size_t at = entry_offset(k);
    return static_cast<std::uint32_t>(read_byte(image, at)) |
           static_cast<std::uint32_t>(read_byte(image, at + 1)) << 8 |
           static_cast<std::uint32_t>(read_byte(image, at + 2)) << 16 |
           static_cast<std::uint32_t>(read_byte(image, at + 3)) << 24;
}

void move_track_entry(const image_buffer& from, std::size_t k, image_buffer& to, std::size_t j) {
    const std::size_t source = entry_offset(k);
    const std::size_t target = entry_offset(j);
    for (std::size_t i = 0; i < TRACK_ENTRY_SIZE; ++i) to.bytes[target + i] = read_byte(from, source + i);
}
