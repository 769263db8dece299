/*
 * Pins down how a disk image's length is judged and how its header is read. The size cases go
 * through one parameterized test, while the header tests build bytes, wrap them in an image buffer
 * and compare what the readers return. A read is bounded by the image's length or, when a disk
 * span is given, by that span, and positions outside it count as zero.
 */
#include "image/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"
#include "image/buffer_of.h"
#include "test_images.h"

namespace {

struct size_case {
    const char* name;
    std::size_t length;
    // True when input continues after length bytes; at exactly 1640688 this alone turns fits into
    // too_large.
    bool more_data;
    image_size_status expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of raw bytes.
void PrintTo(const size_case& c, std::ostream* os) {
    *os << c.name;
}

class ImageSize : public testing::TestWithParam<size_case> {};

TEST_P(ImageSize, IsJudgedByHeaderAndCapacity) {
    EXPECT_EQ(check_image_size(GetParam().length, GetParam().more_data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, ImageSize,
                         testing::Values(size_case{"empty", 0, false, image_size_status::too_short},
                                         size_case{"one_short_of_header", 687, false, image_size_status::too_short},
                                         size_case{"header_only", 688, false, image_size_status::fits},
                                         size_case{"exactly_capacity", 1640688, false, image_size_status::fits},
                                         size_case{"more_after_capacity", 1640688, true, image_size_status::too_large}),
                         case_name());

TEST(TrackEntry, IsLittleEndianWhateverTheHost) {
    std::vector<std::uint8_t> bytes = test_images::seqtrk();
    const std::uint8_t raw[4] = {0x78, 0x56, 0x34, 0x12};
    // Entry 5 starts at 32 + 4 * 5 = 52, so its lowest byte, 0x78, sits at 52 and 0x12 at 55.
    std::memcpy(&bytes[32 + 4 * 5], raw, 4);
    // Only bit 31 is set, so the top byte must survive as an unsigned value.
    const std::uint8_t top_only[4] = {0, 0, 0, 0x80};
    std::memcpy(&bytes[32 + 4 * 100], top_only, 4);
    const image_buffer image = buffer_of(bytes);
    EXPECT_EQ(read_track_entry(image, 5), 0x12345678u);
    EXPECT_EQ(read_track_entry(image, 100), 0x80000000u);
}

TEST(ShortImage, PositionsPastTheLengthReadAsZero) {
    // Stale bytes beyond the data must never count as header fields.
    image_buffer image = obtain_image_buffer();
    // Filling the whole capacity leaves length as the only thing that can make a read return zero.
    std::memset(image.bytes.get(), 0xAB, IMAGE_CAPACITY);
    image.length = 34;
    EXPECT_EQ(read_media_type(image), 0xABu);
    EXPECT_EQ(read_track_entry(image, 0), 0xABABu);  // bytes 34, 35 are missing
    image.length = 20;
    EXPECT_EQ(read_media_type(image), 0u);
}

TEST(MediaName, NamesTheFiveD88Codes) {
    const struct {
        std::uint8_t code;
        const char* name;
    } codes[] = {{0x00, "2D"}, {0x10, "2DD"}, {0x20, "2HD"}, {0x30, "1D"}, {0x40, "1DD"}};
    for (const auto& c : codes) {
        // ASSERT ends the test on null before the string comparison, and the int cast prints the
        // code as a number, not a character.
        ASSERT_NE(media_name(c.code), nullptr) << int{c.code};
        EXPECT_STREQ(media_name(c.code), c.name);
    }
    for (const unsigned other : {0x01u, 0x11u, 0x41u, 0x50u, 0xF0u, 0xFFu})
        EXPECT_EQ(media_name(static_cast<std::uint8_t>(other)), nullptr) << other;
}

TEST(ShortImage, ADiskReadsNothingPastItsOwnEnd) {
    // The second disk's positions count from its own start, and its bytes
    // end where it does even when the file goes on.
    std::vector<std::uint8_t> bytes(2000, 0);
    bytes[1000 + 27] = 0x40;
    bytes[1000 + 32] = 0x11;
    bytes[1000 + 32 + 4 * 5] = 0x22;  // entry 5, past a 40-byte disk
    const image_buffer image = buffer_of(bytes);
    const disk_span disk{1000, 688};
    EXPECT_EQ(read_media_type(image, disk), 0x40u);
    EXPECT_EQ(read_track_entry(image, disk, 0), 0x11u);
    EXPECT_EQ(read_track_entry(image, disk, 5), 0x22u);
    // Entry 5 covers bytes 52 to 55 of the disk, beyond its 40, so the 0x22 stored there must not
    // show.
    EXPECT_EQ(read_track_entry(image, disk_span{1000, 40}, 5), 0u);
}

}  // namespace
