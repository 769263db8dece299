// Small images built byte by byte for the tests, independently of the
// library's own accessors.
#ifndef SIDEFOLD_TESTS_TEST_IMAGES_H
#define SIDEFOLD_TESTS_TEST_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace test_images {

constexpr std::size_t HEADER = 688;
constexpr std::size_t CAPACITY = 1640688;

// Entry k's four bytes, least significant first.
inline void set_entry(std::vector<std::uint8_t>& image, std::size_t k, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) image[32 + 4 * k + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t entry(const std::vector<std::uint8_t>& image, std::size_t k) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(image[32 + 4 * k + i]) << (8 * i);
    return value;
}

// An image of `length` bytes with the given media code; every byte outside
// the media code and the table holds a pattern, so that a moved or lost
// byte shows.  Side-0 entries get distinct non-zero values unless `entries`
// says otherwise; side-1 entries are 0 unless `entries` sets them.
inline std::vector<std::uint8_t> seqtrk(std::uint8_t media = 0x40, std::size_t length = HEADER + 4096,
                                        const std::vector<std::pair<std::size_t, std::uint32_t>>& entries = {}) {
    std::vector<std::uint8_t> image(length < HEADER ? HEADER : length);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    image[27] = media;
    for (std::size_t k = 0; k < 82; ++k) set_entry(image, k, static_cast<std::uint32_t>(0x00010000 * k + HEADER + k));
    for (std::size_t k = 82; k < 164; ++k) set_entry(image, k, 0);
    for (const auto& e : entries) set_entry(image, e.first, e.second);
    image.resize(length);
    return image;
}

// The header's size field (bytes 28-31).
inline void set_size(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) image[at + 28 + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Disks laid back to back, each with its own length in its size field, as
// a file that holds a set of them.
inline std::vector<std::uint8_t> disk_set(const std::vector<std::vector<std::uint8_t>>& disks) {
    std::vector<std::uint8_t> file;
    for (const std::vector<std::uint8_t>& disk : disks) {
        const std::size_t at = file.size();
        file.insert(file.end(), disk.begin(), disk.end());
        set_size(file, at, static_cast<std::uint32_t>(disk.size()));
    }
    return file;
}

}  // namespace test_images

#endif
