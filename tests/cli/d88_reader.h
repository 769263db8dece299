// A reader of D88 images written for the tests from the format itself, not
// from the tool's code: it walks the track table and every sector header the
// way an emulator loading the image would, and reports what it finds.
#ifndef SIDEFOLD_TESTS_D88_READER_H
#define SIDEFOLD_TESTS_D88_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace d88 {

struct sector {
    int cylinder, head, record, size_code;
    std::size_t data_at, data_size;
};

struct track {
    int cylinder, side;  // where the table places it
    std::vector<sector> sectors;
};

struct disk {
    std::string error;  // empty when the image reads cleanly
    std::uint8_t media = 0;
    std::vector<track> tracks;
};

inline std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Double-sided images list cylinder c, side s at table entry 2c + s.
inline disk read_double_sided(const std::vector<std::uint8_t>& b) {
    disk d;
    if (b.size() < 0x2B0) return d.error = "shorter than the header", d;
    d.media = b[0x1B];
    if (le(b, 0x1C, 4) != b.size()) return d.error = "size field does not match the file", d;
    for (std::size_t k = 0; k < 164; ++k) {
        const std::size_t at = le(b, 0x20 + 4 * k, 4);
        if (at == 0) continue;
        track t{static_cast<int>(k / 2), static_cast<int>(k % 2), {}};
        std::size_t pos = at, count = 1;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos + 16 > b.size()) return d.error = "sector header past the end, track " + std::to_string(k), d;
            if (i == 0) count = le(b, pos + 4, 2);
            const sector s{b[pos], b[pos + 1], b[pos + 2], b[pos + 3], pos + 16, le(b, pos + 14, 2)};
            if (s.data_size != (128u << s.size_code))
                return d.error = "sector size mismatch, track " + std::to_string(k), d;
            if (s.data_at + s.data_size > b.size())
                return d.error = "sector data past the end, track " + std::to_string(k), d;
            if (s.cylinder != t.cylinder || s.head != t.side)
                return d.error = "sector id does not match its place, table entry " + std::to_string(k), d;
            t.sectors.push_back(s);
            pos = s.data_at + s.data_size;
        }
        d.tracks.push_back(t);
    }
    return d;
}

}  // namespace d88

#endif
