/*
 * Reads and writes header fields at positions relative to a disk's start, and finds disks by
 * following their size fields. Reads go through bounds checks against both the disk and the image
 * and give 0 for bytes beyond them, which lets the chain walk probe a truncated header. Each chain
 * step returns a span of length 0 when it fails, and the disk count then falls back to one. The
 * buffer's allocation and release come in pairs, one for Linux and one for elsewhere, and must
 * change together.
 */
#include "layout.h"

#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr std::size_t entry_offset(std::size_t k) {
    return TRACK_TABLE_OFFSET + TRACK_ENTRY_SIZE * k;
}

// A byte of the disk, at a position counted from its start.
std::uint8_t read_byte(const image_buffer& image, const disk_span& disk, std::size_t position) {
    if (position >= disk.length) return 0;
    const std::size_t at = disk.offset + position;
    if (at >= image.length || at >= IMAGE_CAPACITY) return 0;
    return image.bytes[at];
}

// Whether the four bytes at `at` of the disk all lie in the image.
bool holds_u32(const image_buffer& image, const disk_span& disk, std::size_t at) {
    const std::size_t end = image.length < IMAGE_CAPACITY ? image.length : IMAGE_CAPACITY;
    // The offset is compared with `end` before the subtraction, which would otherwise wrap round.
    // With a 690-byte image and a disk at 0, `at` 686 passes and 687 does not.
    return at + 4 <= disk.length && disk.offset <= end && at + 4 <= end - disk.offset;
}

std::uint32_t read_u32(const image_buffer& image, const disk_span& disk, std::size_t at) {
    if (holds_u32(image, disk, at)) {
        const std::uint8_t* const b = image.bytes.get() + disk.offset + at;
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    // A field cut off by the end keeps the bytes that exist, and the missing high bytes become 0.
    return static_cast<std::uint32_t>(read_byte(image, disk, at)) |
           static_cast<std::uint32_t>(read_byte(image, disk, at + 1)) << 8 |
           static_cast<std::uint32_t>(read_byte(image, disk, at + 2)) << 16 |
           static_cast<std::uint32_t>(read_byte(image, disk, at + 3)) << 24;
}

}  // namespace

#if defined(__linux__)

// On Linux a buffer for a large image is one transparent huge page where the
// system has them: filling it costs one page fault instead of about four
// hundred, which is most of the time a conversion takes.  A small image
// touches a page or two, so it keeps small pages and is spared clearing
// 2 MiB.  Elsewhere the buffer is a plain heap block.
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t HUGE_PAGE_WORTH_IT = std::size_t{256} << 10;
static_assert(IMAGE_CAPACITY <= HUGE_PAGE, "a buffer fits one huge page");

std::uint8_t* allocate_image_block(std::size_t expected_length) {
    // Map twice the size and keep the huge-page-aligned half.
    void* mapped = mmap(nullptr, 2 * HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The null ends up in image_buffer::bytes, which is how callers learn of the failure.
    if (mapped == MAP_FAILED) return nullptr;
    auto* const start = static_cast<std::uint8_t*>(mapped);
    // The outer remainder turns a full page into 0 when the start is already aligned. A start at 3
    // MiB gives a head of 1 MiB: the block is 4 to 6 MiB, and the last 1 MiB is unmapped below.
    const std::size_t head = (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(start) % HUGE_PAGE) % HUGE_PAGE;
    std::uint8_t* const block = start + head;
    if (head > 0) munmap(start, head);
    munmap(block + HUGE_PAGE, HUGE_PAGE - head);
    // Only advice, so its result is ignored: the block works with small pages too.
    if (expected_length >= HUGE_PAGE_WORTH_IT) madvise(block, HUGE_PAGE, MADV_HUGEPAGE);
    return block;
}

}  // namespace

void image_block_release::operator()(std::uint8_t* block) const noexcept {
    // The length must equal what allocate_image_block leaves mapped.
    munmap(block, HUGE_PAGE);
}

#else

namespace {

std::uint8_t* allocate_image_block(std::size_t /*expected_length*/) {
    // The nothrow form returns null when memory is short, matching the Linux version.
    return new (std::nothrow) std::uint8_t[IMAGE_CAPACITY];
}

}  // namespace

void image_block_release::operator()(std::uint8_t* block) const noexcept {
    delete[] block;
}

#endif

image_buffer obtain_image_buffer(std::size_t expected_length) {
    image_buffer image;
    image.bytes.reset(allocate_image_block(expected_length));
    return image;
}

image_size_status check_image_size(std::size_t length, bool more_data) {
    // Tested first because a loader that stops at the capacity reports a length that would fit by
    // itself.
    if (more_data || length > IMAGE_CAPACITY) return image_size_status::too_large;
    if (length < HEADER_SIZE) return image_size_status::too_short;
    return image_size_status::fits;
}

disk_span chained_disk(const image_buffer& image, std::size_t offset) {
    const std::size_t length = image.length < IMAGE_CAPACITY ? image.length : IMAGE_CAPACITY;
    if (offset >= length) return {offset, 0};
    // The span is provisionally the rest of the image, just so that the size field can be read.
    const std::size_t size = read_disk_size(image, {offset, length - offset});
    if (size < HEADER_SIZE || size > length - offset) return {offset, 0};
    return {offset, size};
}

std::size_t disk_count(const image_buffer& image) {
    const std::size_t length = image.length < IMAGE_CAPACITY ? image.length : IMAGE_CAPACITY;
    std::size_t count = 0;
    // Image of 2000 bytes: size fields 1000 and 1000 give 2 disks, while 1000 and 900 leave 100
    // bytes that cannot hold a disk, so the result is 1. An empty image skips the loop and also
    // counts as 1.
    for (std::size_t at = 0; at < length; ++count) {
        const disk_span disk = chained_disk(image, at);
        if (disk.length == 0) return 1;
        at += disk.length;
    }
    return count < 2 ? 1 : count;
}

const char* media_name(std::uint8_t code) {
    switch (code) {
        case MEDIA_CODE_2D: return "2D";
        case OUTPUT_MEDIA_CODE: return "2DD";
        case MEDIA_CODE_2HD: return "2HD";
        case MEDIA_CODE_1D: return "1D";
        case INPUT_MEDIA_CODE: return "1DD";
        default: return nullptr;
    }
}

std::uint8_t read_media_type(const image_buffer& image, const disk_span& disk) {
    return read_byte(image, disk, MEDIA_TYPE_OFFSET);
}

void write_media_type(image_buffer& image, const disk_span& disk, std::uint8_t code) {
    // Unlike the reads, this has no bounds check: the position must lie within the block.
    image.bytes[disk.offset + MEDIA_TYPE_OFFSET] = code;
}

std::uint32_t read_disk_size(const image_buffer& image, const disk_span& disk) {
    return read_u32(image, disk, DISK_SIZE_OFFSET);
}

std::uint32_t read_track_entry(const image_buffer& image, const disk_span& disk, std::size_t k) {
    return read_u32(image, disk, entry_offset(k));
}

// Raw bytes are copied, so byte order plays no part. For cylinder 0, side 1, entry 82 at byte 360
// goes to entry 1 at byte 36 of the same disk.
void move_track_entry(const image_buffer& from, const disk_span& disk, std::size_t k, image_buffer& to, std::size_t j) {
    const std::size_t source = entry_offset(k);
    const std::size_t target = disk.offset + entry_offset(j);
    if (holds_u32(from, disk, source)) {
        std::memcpy(to.bytes.get() + target, from.bytes.get() + disk.offset + source, TRACK_ENTRY_SIZE);
        return;
    }
    for (std::size_t i = 0; i < TRACK_ENTRY_SIZE; ++i) to.bytes[target + i] = read_byte(from, disk, source + i);
}
