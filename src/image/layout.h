// Byte layout of the D88 images that sidefold reads and writes, the
// in-memory image buffer, and the accessors that the conversion uses.
#ifndef SIDEFOLD_IMAGE_LAYOUT_H
#define SIDEFOLD_IMAGE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Position of the media-type code in the header.
constexpr std::size_t MEDIA_TYPE_OFFSET = 0x1B;
// The track table: 164 little-endian 32-bit entries from byte 0x20.
constexpr std::size_t TRACK_TABLE_OFFSET = 0x20;
constexpr std::size_t TRACK_TABLE_ENTRIES = 164;
constexpr std::size_t TRACK_ENTRY_SIZE = 4;
constexpr std::size_t CYLINDER_COUNT = 82;
constexpr std::size_t SIDE_COUNT = 2;
// The header ends where the track table does; track data follows.
constexpr std::size_t HEADER_SIZE = TRACK_TABLE_OFFSET + TRACK_TABLE_ENTRIES * TRACK_ENTRY_SIZE;
// Single-sided double-track media (the input, its sides one after the other).
constexpr std::uint8_t INPUT_MEDIA_CODE = 0x40;
// Double-sided media (the interleaved output).
constexpr std::uint8_t OUTPUT_MEDIA_CODE = 0x10;
// The largest image held: the header plus 164 tracks of 10,000 bytes.
constexpr std::size_t IMAGE_CAPACITY = 1640688;

static_assert(HEADER_SIZE == 688, "header is 688 bytes");
static_assert(TRACK_TABLE_ENTRIES == CYLINDER_COUNT * SIDE_COUNT, "one entry per cylinder and side");

// Returns a block obtained by obtain_image_buffer.
struct image_block_release {
    void operator()(std::uint8_t* block) const noexcept;
};

// One image in memory: a block of IMAGE_CAPACITY bytes, of which the first
// `length` hold image data.  `bytes` is null when the block could not be had.
struct image_buffer {
    std::unique_ptr<std::uint8_t[], image_block_release> bytes;
    std::size_t length = 0;
};

// Obtains a buffer of full capacity (not cleared), or one with null `bytes`
// when memory is short.  `expected_length`, the size the image is likely to
// have, only tunes how the memory is obtained.
image_buffer obtain_image_buffer(std::size_t expected_length = IMAGE_CAPACITY);

// What a loaded image's size says about it.
enum class image_size_status { fits, too_short, too_large };

// `length` is the number of bytes read, at most IMAGE_CAPACITY;
// `more_data` tells whether the file went on past them.
image_size_status check_image_size(std::size_t length, bool more_data);

// Index of the entry for cylinder c, side s, in the two orders of the table.
constexpr std::size_t sequential_index(std::size_t cylinder, std::size_t side) {
    return CYLINDER_COUNT * side + cylinder;
}
constexpr std::size_t interleaved_index(std::size_t cylinder, std::size_t side) {
    return SIDE_COUNT * cylinder + side;
}

// Header accessors.  A position at or past the image's length (or its
// capacity) reads as 0, so a short image never exposes stale bytes.
std::uint8_t read_media_type(const image_buffer& image);
void write_media_type(image_buffer& image, std::uint8_t code);

// Entry k as an unsigned 32-bit value, whatever the host's byte order.
std::uint32_t read_track_entry(const image_buffer& image, std::size_t k);

// Copies the four bytes of entry k of `from` to entry j of `to`, unchanged.
void move_track_entry(const image_buffer& from, std::size_t k, image_buffer& to, std::size_t j);

#endif
