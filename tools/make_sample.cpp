// Writes the project's own sample image: a single-sided double-track D88
// image with its sides one after the other (SEQTRK), 80 cylinders of 16 sectors of 256 bytes,
// every track with real sector headers, the side-1 half of the table empty.
// With a size, the image is cut or padded with zero bytes to that many bytes
// (at least the 688-byte header), for benchmarks.
//   usage: make_sample <outfile> [size]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t HEADER_SIZE = 688;
constexpr std::size_t CYLINDERS = 80;
constexpr std::size_t SECTORS = 16;
constexpr std::size_t SECTOR_BYTES = 256;
constexpr std::size_t SECTOR_HEADER_BYTES = 16;

void put16(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    image[at] = static_cast<std::uint8_t>(value);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    put16(image, at, value & 0xFFFF);
    put16(image, at + 2, value >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: make_sample <outfile> [size]\n", stdout);
        return 1;
    }
    const std::size_t track_bytes = SECTORS * (SECTOR_HEADER_BYTES + SECTOR_BYTES);
    std::vector<std::uint8_t> image(HEADER_SIZE + CYLINDERS * track_bytes, 0);

    const char name[] = "SIDEFOLD SAMPLE";
    for (std::size_t i = 0; i + 1 < sizeof name; ++i) image[i] = static_cast<std::uint8_t>(name[i]);
    image[0x1B] = 0x40;  // single-sided double-track media
    put32(image, 0x1C, static_cast<std::uint32_t>(image.size()));

    std::size_t at = HEADER_SIZE;
    for (std::size_t cylinder = 0; cylinder < CYLINDERS; ++cylinder) {
        put32(image, 0x20 + 4 * cylinder, static_cast<std::uint32_t>(at));  // side 0 only
        for (std::size_t sector = 1; sector <= SECTORS; ++sector) {
            image[at + 0] = static_cast<std::uint8_t>(cylinder);  // C
            image[at + 1] = 0;                                    // H
            image[at + 2] = static_cast<std::uint8_t>(sector);    // R
            image[at + 3] = 1;                                    // N: 256 bytes
            put16(image, at + 4, SECTORS);
            image[at + 6] = 0x00;  // double density
            image[at + 7] = 0x00;  // normal data mark
            image[at + 8] = 0x00;  // no error
            put16(image, at + 14, SECTOR_BYTES);
            at += SECTOR_HEADER_BYTES;
            // Data that runs through every byte value, line ends and 0x1A included.
            for (std::size_t i = 0; i < SECTOR_BYTES; ++i) {
                image[at + i] = static_cast<std::uint8_t>(cylinder * 31 + sector * 7 + i);
            }
            at += SECTOR_BYTES;
        }
    }

    if (argc == 3) {
        const unsigned long long size = std::strtoull(argv[2], nullptr, 10);
        if (size < HEADER_SIZE || size > (1ull << 30)) {
            std::fputs("size must be from 688 bytes to 1 GiB\n", stdout);
            return 1;
        }
        image.resize(static_cast<std::size_t>(size), 0);
        put32(image, 0x1C, static_cast<std::uint32_t>(image.size()));
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::printf("cannot open %s\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    if (std::fclose(out) != 0 || !written) {
        std::printf("cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
