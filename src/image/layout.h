// Byte layout of the D88 images that sidefold reads and writes, the
// in-memory image buffer, and the accessors that the conversion uses.
//
// A file holds one disk, or a set of disks back to back, each with a header
// of its own whose size field gives the disk's length:
// - find_disks: where each disk of a file lies;
// - media_name: what a media code says the disk is ("2DD"), for messages;
// - the accessors take a disk (`disk_span`), whose offsets count from its
//   own start; without one they read the file as a single disk.
#ifndef SIDEFOLD_IMAGE_LAYOUT_H
#define SIDEFOLD_IMAGE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Position of the media-type code in the header.
constexpr std::size_t MEDIA_TYPE_OFFSET = 0x1B;
// The disk's length, little-endian 32-bit, in the header.
constexpr std::size_t DISK_SIZE_OFFSET = 0x1C;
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
// The media codes of the other D88 disks, which need no conversion.
constexpr std::uint8_t MEDIA_CODE_2D = 0x00;
constexpr std::uint8_t MEDIA_CODE_2HD = 0x20;
constexpr std::uint8_t MEDIA_CODE_1D = 0x30;
// A first track that begins inside the table, past the side-0 entries,
// means a shorter table (older tools write 160 entries) whose last entries
// are track data.
constexpr std::size_t SHORT_TABLE_FIRST_TRACK = TRACK_TABLE_OFFSET + CYLINDER_COUNT * TRACK_ENTRY_SIZE;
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

// One disk of a file: where it begins and how long it is.
struct disk_span {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The disks of the image's `length` bytes.  Where the first header's size
// field is at least HEADER_SIZE and less than the length, and the size
// fields chain (each next header where the lengths before it end, each
// length at least HEADER_SIZE) exactly to the end, the file is a set of two
// or more disks; otherwise it is one disk, the whole image, whatever its
// size field says.  Only the size fields on the chain are read.
std::vector<disk_span> find_disks(const image_buffer& image);

// The same without a list: how many disks find_disks finds, and the disk
// whose header is at `offset` on the chain (length 0 where no size field
// there leads to a disk within the image).
std::size_t disk_count(const image_buffer& image);
disk_span chained_disk(const image_buffer& image, std::size_t offset);

// The medium that a D88 media code stands for ("2D", "2DD", "2HD", "1D",
// "1DD"), or null for a code that is none of them.
const char* media_name(std::uint8_t code);

// Index of the entry for cylinder c, side s, in the two orders of the table.
constexpr std::size_t sequential_index(std::size_t cylinder, std::size_t side) {
    return CYLINDER_COUNT * side + cylinder;
}
constexpr std::size_t interleaved_index(std::size_t cylinder, std::size_t side) {
    return SIDE_COUNT * cylinder + side;
}

// The whole image as one disk.
inline disk_span whole_image(const image_buffer& image) {
    return {0, image.length};
}

// Header accessors, at positions counted from the disk's start.  A position
// at or past the disk's length, the image's length or its capacity reads
// as 0, so a short image never exposes stale bytes.
std::uint8_t read_media_type(const image_buffer& image, const disk_span& disk);
void write_media_type(image_buffer& image, const disk_span& disk, std::uint8_t code);
std::uint32_t read_disk_size(const image_buffer& image, const disk_span& disk);

// Entry k as an unsigned 32-bit value, whatever the host's byte order.
std::uint32_t read_track_entry(const image_buffer& image, const disk_span& disk, std::size_t k);

// Copies the four bytes of entry k of the disk in `from` to entry j of the
// same disk in `to`, unchanged.
void move_track_entry(const image_buffer& from, const disk_span& disk, std::size_t k, image_buffer& to, std::size_t j);

// The same, for the image as a single disk.
inline std::uint8_t read_media_type(const image_buffer& image) {
    return read_media_type(image, whole_image(image));
}
inline void write_media_type(image_buffer& image, std::uint8_t code) {
    write_media_type(image, whole_image(image), code);
}
inline std::uint32_t read_track_entry(const image_buffer& image, std::size_t k) {
    return read_track_entry(image, whole_image(image), k);
}
inline void move_track_entry(const image_buffer& from, std::size_t k, image_buffer& to, std::size_t j) {
    move_track_entry(from, whole_image(from), k, to, j);
}

#endif
