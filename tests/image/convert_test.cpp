#include "image/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "image/buffer_of.h"
#include "test_images.h"

namespace {

using entries = std::vector<std::pair<std::size_t, std::uint32_t>>;

std::vector<std::uint8_t> bytes_of(const image_buffer& image) {
    return std::vector<std::uint8_t>(image.bytes.get(), image.bytes.get() + image.length);
}

struct run {
    conversion_result result;
    std::string messages;
    std::vector<std::uint8_t> output;
};

run convert(const std::vector<std::uint8_t>& input_bytes, bool force) {
    const image_buffer input = buffer_of(input_bytes);
    image_buffer output = obtain_image_buffer();
    std::FILE* sink = std::tmpfile();
    EXPECT_NE(sink, nullptr);
    run r;
    r.result = convert_track_table(input, output, force, sink);
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) r.messages.push_back(static_cast<char>(c));
    std::fclose(sink);
    EXPECT_EQ(bytes_of(input), input_bytes) << "the input buffer was modified";
    if (r.result == conversion_result::converted) r.output = bytes_of(output);
    return r;
}

// What every converted image must satisfy, whatever its content.
void expect_proper_output(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out) {
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[27], 0x10);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == 27 || (i >= 32 && i < 688)) continue;
        ASSERT_EQ(out[i], in[i]) << "byte " << i << " changed";
    }
    for (std::size_t c = 0; c < 82; ++c) {
        for (std::size_t s = 0; s < 2; ++s) {
            ASSERT_EQ(test_images::entry(out, 2 * c + s), test_images::entry(in, 82 * s + c))
                << "cylinder " << c << " side " << s;
        }
    }
}

const std::string media_line(const char* digits) {
    return std::string("not SEQTRK format: type is 0x") + digits + "\n";
}
const std::string side_line = "not SEQTRK format: data on both sides\n";

struct conversion_case {
    const char* name;
    std::uint8_t media;
    entries table;  // input entries that differ from a clean image
    bool force;
    conversion_result expected;
    std::string messages;
    entries output_table;  // output entries to check by value
};

void PrintTo(const conversion_case& c, std::ostream* os) {
    *os << c.name;
}

class Conversion : public testing::TestWithParam<conversion_case> {};

TEST_P(Conversion, ChecksAndMapping) {
    const conversion_case& c = GetParam();
    const std::vector<std::uint8_t> input = test_images::seqtrk(c.media, 688 + 4096, c.table);
    const run r = convert(input, c.force);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_EQ(r.messages, c.messages);
    if (r.result != conversion_result::converted) return;
    expect_proper_output(input, r.output);
    for (const auto& e : c.output_table)
        EXPECT_EQ(test_images::entry(r.output, e.first), e.second) << "entry " << e.first;
}

const std::string two_side_lines = side_line + side_line;

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    testing::Values(
        conversion_case{
            "clean_seqtrk", 0x40, {}, false, conversion_result::converted, "", {{0, 688}, {1, 0}, {163, 0}}},
        conversion_case{"absent_side0_tracks_move_too",
                        0x40,
                        {{0, 0}, {40, 0}},
                        false,
                        conversion_result::converted,
                        "",
                        {{0, 0}, {80, 0}, {2, 0x00010000 + 689}}},
        conversion_case{"type_10_stops", 0x10, {}, false, conversion_result::stopped, media_line("10"), {}},
        conversion_case{
            "type_f0_is_not_sign_extended", 0xF0, {}, false, conversion_result::stopped, media_line("f0"), {}},
        conversion_case{"type_00_forced", 0x00, {}, true, conversion_result::converted, media_line("00"), {}},
        conversion_case{"side1_cyl5_and_7_forced",
                        0x40,
                        {{87, 0x1234}, {89, 0xABCDEF01}},
                        true,
                        conversion_result::converted,
                        two_side_lines,
                        {{11, 0x1234}, {15, 0xABCDEF01}}},
        conversion_case{"side1_cyl5_and_7_stops_at_first",
                        0x40,
                        {{87, 0x1234}, {89, 1}},
                        false,
                        conversion_result::stopped,
                        side_line,
                        {}},
        conversion_case{"msb_only_side1_entry_is_in_use",
                        0x40,
                        {{82, 0x01000000}},
                        false,
                        conversion_result::stopped,
                        side_line,
                        {}},
        conversion_case{"msb_only_side1_entry_forced",
                        0x40,
                        {{163, 0x01000000}},
                        true,
                        conversion_result::converted,
                        side_line,
                        {{163, 0x01000000}}},
        conversion_case{"type_41_and_cyl0_forced_media_first",
                        0x41,
                        {{82, 7}},
                        true,
                        conversion_result::converted,
                        media_line("41") + side_line,
                        {{1, 7}}},
        conversion_case{"type_41_and_cyl0_stops_at_media",
                        0x41,
                        {{82, 7}},
                        false,
                        conversion_result::stopped,
                        media_line("41"),
                        {}}),
    case_name());

TEST(Conversion, ForcedLinesFollowCylinderOrder) {
    // Every side-1 entry in use, each with its own value: 82 lines, and
    // each value lands at its own cylinder's odd entry.
    entries all;
    for (std::size_t c = 0; c < 82; ++c) all.emplace_back(82 + c, 0xF0000000u + static_cast<std::uint32_t>(c));
    const std::vector<std::uint8_t> input = test_images::seqtrk(0x10, 688, all);
    const run r = convert(input, true);
    ASSERT_EQ(r.result, conversion_result::converted);
    std::string expected = media_line("10");
    for (int i = 0; i < 82; ++i) expected += side_line;
    EXPECT_EQ(r.messages, expected);
    expect_proper_output(input, r.output);
}

// Rows of the map from output bytes to input bytes.
struct mapping_row {
    const char* name;
    std::size_t output_at;
    std::size_t input_at;
};

void PrintTo(const mapping_row& c, std::ostream* os) {
    *os << c.name;
}

class Mapping : public testing::TestWithParam<mapping_row> {};

TEST_P(Mapping, OutputEntryBytesComeFromInput) {
    // Every input entry gets four distinct bytes, so any misplaced byte shows.
    std::vector<std::uint8_t> input = test_images::seqtrk(0x40, 688);
    for (std::size_t i = 32; i < 688; ++i) input[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const run r = convert(input, true);
    ASSERT_EQ(r.result, conversion_result::converted);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.output[GetParam().output_at + i], input[GetParam().input_at + i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Mapping,
                         testing::Values(mapping_row{"out0_c0s0", 32, 32}, mapping_row{"out1_c0s1", 36, 360},
                                         mapping_row{"out2_c1s0", 40, 36}, mapping_row{"out3_c1s1", 44, 364},
                                         mapping_row{"out80_c40s0", 352, 192}, mapping_row{"out81_c40s1", 356, 520},
                                         mapping_row{"out162_c81s0", 680, 356}, mapping_row{"out163_c81s1", 684, 684}),
                         case_name());

TEST(Conversion, FullCapacityImageIsCopiedToTheLastByte) {
    std::vector<std::uint8_t> input = test_images::seqtrk(0x40, test_images::CAPACITY);
    input.back() = 0x5A;
    const run r = convert(input, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    EXPECT_EQ(r.messages, "");
    expect_proper_output(input, r.output);
}

TEST(Conversion, HeaderOnlyImage) {
    const std::vector<std::uint8_t> input = test_images::seqtrk(0x40, 688);
    const run r = convert(input, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    expect_proper_output(input, r.output);
}

}  // namespace
