/*
 * Runs the track table conversion on images built in memory and compares its result, its printed
 * lines and its output bytes with tables of cases. The helper convert() fills an input buffer,
 * lets convert_track_table print into a temporary file and returns all three outcomes as one
 * value. expect_converted_disks then holds single images, sets and size chains to one rule: inside
 * each disk the table is reordered and the type byte set, and everything else stays as it was. The
 * Verdict cases put the same kind of files to examine_image and require it to agree with an
 * unforced conversion. Tests share constants only, so they can run in any order.
 */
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

// Copies length bytes, not the whole buffer, so whatever lies beyond the image takes no part in a
// comparison.
std::vector<std::uint8_t> bytes_of(const image_buffer& image) {
    return std::vector<std::uint8_t>(image.bytes.get(), image.bytes.get() + image.length);
}

struct run {
    conversion_result result;
    std::string messages;
    // Stays empty unless the result is converted, so tests look at the result before they index
    // into this.
    std::vector<std::uint8_t> output;
};

// Does one conversion from fresh buffers and gathers what it returned, printed and wrote. The
// messages come back as one string, so a test can compare their exact text, number and order at
// once.
run convert(const std::vector<std::uint8_t>& input_bytes, bool force) {
    const image_buffer input = buffer_of(input_bytes);
    image_buffer output = obtain_image_buffer();
    std::FILE* sink = std::tmpfile();
    EXPECT_NE(sink, nullptr);
    run r;
    r.result = convert_track_table(input, output, force, sink);
    // Going from writing to reading on one stream needs a repositioning call between the two; this
    // one also takes the reading back to the first message.
    std::rewind(sink);
    // c is an int so that a byte of 0xFF stays distinct from EOF; a char could end the loop early
    // or never.
    for (int c; (c = std::fgetc(sink)) != EOF;) r.messages.push_back(static_cast<char>(c));
    std::fclose(sink);
    // const on the buffer does not reach the bytes behind its pointer, so the compiler would not
    // stop a conversion that wrote to its input.
    EXPECT_EQ(bytes_of(input), input_bytes) << "the input buffer was modified";
    if (r.result == conversion_result::converted) r.output = bytes_of(output);
    return r;
}

struct span {
    std::size_t offset;
    // The Chain suite compares this; expect_converted_disks goes by the offset and the fixed
    // header size alone.
    std::size_t length;
};

// What every converted file must satisfy, whatever its content: each of
// `disks` converted within its own bytes, every other byte as it was.
void expect_converted_disks(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out,
                            const std::vector<span>& disks) {
    // The indexing of out below relies on equal sizes. A fatal check ends this function only, and
    // the calling test goes on.
    ASSERT_EQ(out.size(), in.size());
    // Marks the bytes a conversion may change. For a disk at offset 1000 these are byte 1027 and
    // bytes 1032 to 1687; the final loop requires all unmarked bytes to be equal.
    std::vector<bool> in_table(in.size(), false);
    for (const span& d : disks) {
        SCOPED_TRACE("disk at " + std::to_string(d.offset));
        // A header is 32 bytes and 164 entries of 4 bytes: 32 + 656 = 688.
        ASSERT_LE(d.offset + 688, in.size());
        EXPECT_EQ(out[d.offset + 27], 0x10);
        in_table[d.offset + 27] = true;
        for (std::size_t i = d.offset + 32; i < d.offset + 688; ++i) in_table[i] = true;
        // entry() counts from the start of the vector it is given, so each header is cut out
        // before its entries are read by number.
        const std::vector<std::uint8_t> disk_in(in.data() + d.offset, in.data() + d.offset + 688);
        const std::vector<std::uint8_t> disk_out(out.data() + d.offset, out.data() + d.offset + 688);
        for (std::size_t c = 0; c < 82; ++c) {
            for (std::size_t s = 0; s < 2; ++s) {
                // Input tables hold the 82 cylinders of side 0 and then those of side 1; output
                // tables alternate the sides. Cylinder 7 side 1 is thus read from entry 89 and
                // expected at entry 15.
                ASSERT_EQ(test_images::entry(disk_out, 2 * c + s), test_images::entry(disk_in, 82 * s + c))
                    << "cylinder " << c << " side " << s;
            }
        }
    }
    // This catches a conversion that strays: the other header bytes, the track data and, in a file
    // taken as one image, a second header must all be untouched.
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!in_table[i]) {
            ASSERT_EQ(out[i], in[i]) << "byte " << i << " changed";
        }
    }
}

void expect_proper_output(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out) {
    expect_converted_disks(in, out, {{0, in.size()}});
}

const std::string media_line(const char* digits) {
    return std::string("not SEQTRK format: type is 0x") + digits + "\n";
}
// The line names neither cylinder nor disk, so tests can tell how many were printed and where they
// stand among other lines, but not which entry caused each.
const std::string side_line = "not SEQTRK format: data on both sides\n";
const std::string short_line(const char* entries) {
    return std::string("not SEQTRK format: track table of ") + entries + " entries\n";
}

// Entry numbers in table follow the input order, 82 * side + cylinder, and those in output_table
// the output order, 2 * cylinder + side. The same track therefore has different numbers in the two
// lists, as in {87, 0x1234} and {11, 0x1234}.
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

// A stopped case ends after its result and messages, since it has no output. A converted one is
// held to the general rule and then to the literal values of its row, which would still catch a
// mistake made alike in the conversion and in the rule.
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

// Built at start-up from side_line, which must stay above it: constants like these are initialised
// in the order they stand in the file.
const std::string two_side_lines = side_line + side_line;

// The lowest track offset gives the table's length: 672 means (672 - 32) / 4 = 160 entries, 684
// means 163 and 688 the full 164. Offset 674 falls between entries and those below 360 are too
// low, so neither counts as a short table. Force passes a wrong type and side 1 data but not a
// short table. Type is judged first, then table length, then side 1, which is why entries 160 and
// 161 print no side line. A value of 0x01000000 shows that all four bytes of an entry count.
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
                        {}},
        // The first track at 672 (0x2A0): a table of 160 entries, whose
        // "entries" 160-163 are the first sector's bytes.
        conversion_case{"table_of_160_entries_stops",
                        0x40,
                        {{0, 672}, {160, 0x01000000}, {161, 0x00000100}},
                        false,
                        conversion_result::stopped,
                        short_line("160"),
                        {}},
        conversion_case{"table_of_160_entries_stops_forced_too",
                        0x40,
                        {{0, 672}, {160, 0x01000000}, {161, 0x00000100}},
                        true,
                        conversion_result::stopped,
                        short_line("160"),
                        {}},
        conversion_case{"first_track_at_360_is_82_entries",
                        0x40,
                        {{5, 360}},
                        true,
                        conversion_result::stopped,
                        short_line("82"),
                        {}},
        conversion_case{"first_track_at_684_is_163_entries",
                        0x40,
                        {{0, 684}},
                        false,
                        conversion_result::stopped,
                        short_line("163"),
                        {}},
        conversion_case{"type_41_and_short_table_forced_media_first",
                        0x41,
                        {{0, 672}},
                        true,
                        conversion_result::stopped,
                        media_line("41") + short_line("160"),
                        {}},
        conversion_case{"first_track_at_688_is_a_full_table",
                        0x40,
                        {{0, 688}},
                        false,
                        conversion_result::converted,
                        "",
                        {{0, 688}}},
        conversion_case{"first_track_off_an_entry_boundary_is_as_before",
                        0x40,
                        {{0, 674}, {82, 1}},
                        false,
                        conversion_result::stopped,
                        side_line,
                        {}},
        conversion_case{"synthetic_entries_below_360_are_as_before",
                        0x40,
                        {{0, 4}, {1, 359}, {83, 9}},
                        true,
                        conversion_result::converted,
                        side_line,
                        {{0, 4}, {2, 359}, {3, 9}}}),
    case_name());

TEST(Conversion, ForcedLinesFollowCylinderOrder) {
    // Every side-1 entry in use, each with its own value: 82 lines, and
    // each value lands at its own cylinder's odd entry.
    entries all;
    // Distinct values let the check after the conversion tell the cylinders apart: entry 82 + c
    // must arrive at 2 * c + 1 with its own number. All of them are far too large to be taken for
    // the first track of a short table.
    for (std::size_t c = 0; c < 82; ++c) all.emplace_back(82 + c, 0xF0000000u + static_cast<std::uint32_t>(c));
    const std::vector<std::uint8_t> input = test_images::seqtrk(0x10, 688, all);
    const run r = convert(input, true);
    ASSERT_EQ(r.result, conversion_result::converted);
    std::string expected = media_line("10");
    // One line for each side 1 entry, after the single type line: force goes on past every finding
    // instead of ending at the first.
    for (int i = 0; i < 82; ++i) expected += side_line;
    EXPECT_EQ(r.messages, expected);
    expect_proper_output(input, r.output);
}

// Rows of the map from output bytes to input bytes.
struct mapping_row {
    const char* name;
    // Rows give byte positions, not entry numbers: entry n starts at 32 + 4 * n. In out3_c1s1,
    // output entry 3 is at 44 and input entry 83 at 364.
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
    // Neighbouring bytes differ, so the upper two bytes of an entry are never both zero and each
    // entry is at least 0x10000. None can pass for the first track of a short table, which would
    // stop the run even with force.
    for (std::size_t i = 32; i < 688; ++i) input[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // Force is needed because the fill leaves every side 1 entry non-zero, which counts as data on
    // both sides.
    const run r = convert(input, true);
    ASSERT_EQ(r.result, conversion_result::converted);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.output[GetParam().output_at + i], input[GetParam().input_at + i]) << "byte " << i;
    }
}

// Entries 0 and 163 keep their places under the mapping, so those rows guard the two ends; the
// others move, such as output entry 80, which comes from input entry 40 at byte 192.
INSTANTIATE_TEST_SUITE_P(Rows, Mapping,
                         testing::Values(mapping_row{"out0_c0s0", 32, 32}, mapping_row{"out1_c0s1", 36, 360},
                                         mapping_row{"out2_c1s0", 40, 36}, mapping_row{"out3_c1s1", 44, 364},
                                         mapping_row{"out80_c40s0", 352, 192}, mapping_row{"out81_c40s1", 356, 520},
                                         mapping_row{"out162_c81s0", 680, 356}, mapping_row{"out163_c81s1", 684, 684}),
                         case_name());

TEST(Conversion, FullCapacityImageIsCopiedToTheLastByte) {
    std::vector<std::uint8_t> input = test_images::seqtrk(0x40, test_images::CAPACITY);
    // Marks the very last byte, so a copy that ends one byte early shows in the comparison.
    input.back() = 0x5A;
    const run r = convert(input, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    EXPECT_EQ(r.messages, "");
    expect_proper_output(input, r.output);
}

// The smallest length accepted: there is no track data at all, and one byte less is judged too
// short in the Verdict tests.
TEST(Conversion, HeaderOnlyImage) {
    const std::vector<std::uint8_t> input = test_images::seqtrk(0x40, 688);
    const run r = convert(input, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    expect_proper_output(input, r.output);
}

// A file that holds several disks, each given as its media code, length
// and the entries that differ from a clean disk's.
struct disk_spec {
    std::uint8_t media;
    std::size_t length;
    // Entry numbers count within this disk's own table, wherever the disk lies in the file.
    entries table;
};

// Builds each disk by itself and then joins them through disk_set, so the specs stay independent
// of the offsets at which the disks end up.
std::vector<std::uint8_t> file_of(const std::vector<disk_spec>& disks) {
    std::vector<std::vector<std::uint8_t>> images;
    images.reserve(disks.size());
    for (const disk_spec& d : disks) images.push_back(test_images::seqtrk(d.media, d.length, d.table));
    return test_images::disk_set(images);
}

// The policy tests have a type of this name too. Both are in unnamed namespaces, which keeps the
// two apart when the tests are linked into one program.
struct set_case {
    const char* name;
    std::vector<disk_spec> disks;
    bool force;
    conversion_result expected;
    std::string messages;
};

void PrintTo(const set_case& c, std::ostream* os) {
    *os << c.name;
}

class DiskSet : public testing::TestWithParam<set_case> {};

// The places of the disks are worked out from the specs, not asked of the code under test. Lengths
// 3688 and 2188 give spans at 0 and 3688, so a header converted at a wrong offset breaks the
// comparison.
TEST_P(DiskSet, EveryDiskIsConvertedWithinItsOwnBytes) {
    const set_case& c = GetParam();
    const std::vector<std::uint8_t> input = file_of(c.disks);
    const run r = convert(input, c.force);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_EQ(r.messages, c.messages);
    if (r.result != conversion_result::converted) return;
    std::vector<span> spans;
    std::size_t at = 0;
    for (const disk_spec& d : c.disks) {
        spans.push_back({at, d.length});
        at += d.length;
    }
    expect_converted_disks(input, r.output, spans);
}

const disk_spec clean_disk{0x40, 688 + 3000, {}};

// In disk2_side1_stops two entries are in use but one line is expected, as an unforced run ends at
// its first finding. A fault in a later disk stops the whole file, even when the disks before it
// are clean.
INSTANTIATE_TEST_SUITE_P(Sets, DiskSet,
                         testing::Values(set_case{"two_disks_of_different_sizes",
                                                  {clean_disk, {0x40, 688 + 1500, {}}},
                                                  false,
                                                  conversion_result::converted,
                                                  ""},
                                         set_case{"three_disks_one_header_only",
                                                  {{0x40, 688 + 2000, {}}, {0x40, 688, {}}, {0x40, 688 + 100, {}}},
                                                  false,
                                                  conversion_result::converted,
                                                  ""},
                                         set_case{"disk2_already_10_stops",
                                                  {clean_disk, {0x10, 1000, {}}},
                                                  false,
                                                  conversion_result::stopped,
                                                  media_line("10")},
                                         set_case{"disk2_already_10_forced",
                                                  {clean_disk, {0x10, 1000, {}}},
                                                  true,
                                                  conversion_result::converted,
                                                  media_line("10")},
                                         set_case{"disk2_side1_stops",
                                                  {clean_disk, {0x40, 1000, {{90, 5}, {91, 6}}}},
                                                  false,
                                                  conversion_result::stopped,
                                                  side_line},
                                         set_case{"disk2_side1_forced",
                                                  {clean_disk, {0x40, 1000, {{90, 5}, {91, 6}}}},
                                                  true,
                                                  conversion_result::converted,
                                                  two_side_lines},
                                         set_case{"forced_lines_in_disk_order",
                                                  {{0x41, 700, {{82, 1}}}, clean_disk, {0x00, 800, {}}},
                                                  true,
                                                  conversion_result::converted,
                                                  media_line("41") + side_line + media_line("00")},
                                         set_case{"disk3_short_table_stops_forced_too",
                                                  {clean_disk, clean_disk, {0x40, 1000, {{0, 672}}}},
                                                  true,
                                                  conversion_result::stopped,
                                                  short_line("160")}),
                         case_name());

// Size fields that do not chain exactly to the end leave the file one
// image, converted as ever: the second header is track data to it.
struct chain_case {
    const char* name;
    std::vector<std::size_t> lengths;        // the disks laid back to back
    // One for each length, since the test reads both lists with the same index.
    std::vector<std::uint32_t> size_fields;  // what their headers say
    std::vector<span> expected;              // the disks found
};

void PrintTo(const chain_case& c, std::ostream* os) {
    *os << c.name;
}

class Chain : public testing::TestWithParam<chain_case> {};

TEST_P(Chain, DisksAreFoundOnlyWhereTheSizesEndAtTheEnd) {
    const chain_case& c = GetParam();
    std::vector<std::vector<std::uint8_t>> disks;
    for (const std::size_t length : c.lengths) disks.push_back(test_images::seqtrk(0x40, length));
    // disk_set comes first and the loop then overwrites its size fields with those of the row; the
    // other way round, the wrong sizes under test would be lost.
    std::vector<std::uint8_t> file = test_images::disk_set(disks);
    std::size_t at = 0;
    for (std::size_t d = 0; d < c.lengths.size(); ++d) {
        test_images::set_size(file, at, c.size_fields[d]);
        at += c.lengths[d];
    }
    const image_buffer image = buffer_of(file);
    std::vector<span> found;
    for (const disk_span& d : find_disks(image)) found.push_back({d.offset, d.length});
    // Fatal, because the loop below indexes both lists by the number of disks found.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t d = 0; d < found.size(); ++d) {
        EXPECT_EQ(found[d].offset, c.expected[d].offset) << "disk " << d;
        EXPECT_EQ(found[d].length, c.expected[d].length) << "disk " << d;
    }
    // The conversion must divide the file as find_disks does. Where one image is expected, the
    // second header counts as track data, and a conversion that touched it would fail the byte
    // check.
    const run r = convert(file, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    expect_converted_disks(file, r.output, c.expected);
}

// In first_misses_the_next_header the sizes 999 + 2001 do add up to 3000, but the step from 999
// lands one byte before the next header. In a_disk_shorter_than_a_header the chain is exact, yet
// 687 bytes cannot hold a header. In huge_size_field, 1000 + 0xFFFFFFFF would wrap round to 999 in
// 32 bits and seem to lie within the file.
INSTANTIATE_TEST_SUITE_P(
    Fields, Chain,
    testing::Values(chain_case{"exact", {1000, 2000, 688}, {1000, 2000, 688}, {{0, 1000}, {1000, 2000}, {3000, 688}}},
                    chain_case{"one_disk_whose_size_is_the_file", {1000}, {1000}, {{0, 1000}}},
                    chain_case{"misses_the_end_by_one_byte", {1000, 2000}, {1000, 1999}, {{0, 3000}}},
                    chain_case{"first_misses_the_next_header", {1000, 2000}, {999, 2001}, {{0, 3000}}},
                    chain_case{"one_past_the_end", {1000, 2000}, {1000, 2001}, {{0, 3000}}},
                    chain_case{"first_one_past_the_end", {1000}, {1001}, {{0, 1000}}},
                    chain_case{"size_field_of_0", {1000, 2000}, {0, 2000}, {{0, 3000}}},
                    chain_case{"second_size_field_of_0", {1000, 2000}, {1000, 0}, {{0, 3000}}},
                    chain_case{"a_disk_shorter_than_a_header", {1000, 687, 688}, {1000, 687, 688}, {{0, 2375}}},
                    chain_case{"huge_size_field", {1000, 2000}, {1000, 0xFFFFFFFF}, {{0, 3000}}}),
    case_name());

TEST(DiskSet, FullCapacitySetIsConvertedWhole) {
    // The first disk takes 800688 bytes and the second whatever is left, so the set fills the
    // buffer exactly.
    const std::size_t first = 688 + 800000;
    std::vector<std::uint8_t> file = test_images::disk_set(
        {test_images::seqtrk(0x40, first), test_images::seqtrk(0x40, test_images::CAPACITY - first)});
    ASSERT_EQ(file.size(), test_images::CAPACITY);
    const run r = convert(file, false);
    ASSERT_EQ(r.result, conversion_result::converted);
    expect_converted_disks(file, r.output, {{0, first}, {first, test_images::CAPACITY - first}});
}

// What a file is, without printing; each row is also converted without
// force, which must agree: converted silently for `seqtrk`, else stopped
// with the verdict's line alone.
struct verdict_case {
    const char* name;
    std::vector<disk_spec> disks;  // one: a single image with no size field
    image_kind kind;
    std::size_t disk_count;
    // Counted from 0 and compared only when the kind is not seqtrk; the row for a converted second
    // disk expects 1.
    std::size_t disk;
    // The type of the first disk, not of the one at fault: with a second disk of type 10 after a
    // clean one, this is 0x40 while the line speaks of 10.
    std::uint8_t media;
    std::string line;
};

void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << c.name;
}

class Verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, TellsWhatTheFileIsAsTheConversionWould) {
    const verdict_case& c = GetParam();
    // A lone disk skips disk_set, so the verdict is also tested on a header whose size field was
    // never filled in.
    const std::vector<std::uint8_t> file =
        c.disks.size() == 1 ? test_images::seqtrk(c.disks[0].media, c.disks[0].length, c.disks[0].table)
                            : file_of(c.disks);
    const image_verdict v = examine_image(buffer_of(file));
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.disks, c.disk_count);
    EXPECT_EQ(v.media, c.media);
    // With nothing to report, the disk index and the line have no meaning and are not compared; a
    // silent conversion is the only further demand.
    if (c.kind == image_kind::seqtrk) {
        EXPECT_EQ(convert(file, false).messages, "");
        return;
    }
    EXPECT_EQ(v.disk, c.disk);
    EXPECT_EQ(format_line(v.line, "x.d88", v.value), c.line);
    // The verdict's line has to equal everything an unforced run prints, so the two cannot drift
    // apart in wording or in which finding comes first.
    const run r = convert(file, false);
    EXPECT_EQ(r.result, conversion_result::stopped);
    EXPECT_EQ(r.messages, c.line);
}

// Types 00, 10, 20 and 30 give needs_none, but only if every disk of the set has one of them; a 41
// or a 40 beside them makes the set a problem. The type outranks the table, so a disk of type 00
// with side 1 data still needs none.
INSTANTIATE_TEST_SUITE_P(
    Files, Verdict,
    testing::Values(
        verdict_case{"single_seqtrk", {clean_disk}, image_kind::seqtrk, 1, 0, 0x40, ""},
        verdict_case{"set_of_three", {clean_disk, {0x40, 688, {}}, clean_disk}, image_kind::seqtrk, 3, 0, 0x40, ""},
        verdict_case{"single_2dd", {{0x10, 1000, {}}}, image_kind::needs_none, 1, 0, 0x10, media_line("10")},
        verdict_case{"single_2d_with_side1_data",
                     {{0x00, 1000, {{82, 1}}}},
                     image_kind::needs_none,
                     1,
                     0,
                     0x00,
                     media_line("00")},
        verdict_case{"set_of_2hd_and_1d",
                     {{0x20, 1000, {}}, {0x30, 800, {}}},
                     image_kind::needs_none,
                     2,
                     0,
                     0x20,
                     media_line("20")},
        verdict_case{"set_of_2dd_and_unknown",
                     {{0x10, 1000, {}}, {0x41, 800, {}}},
                     image_kind::problem,
                     2,
                     0,
                     0x10,
                     media_line("10")},
        verdict_case{"unknown_code", {{0x41, 1000, {}}}, image_kind::problem, 1, 0, 0x41, media_line("41")},
        verdict_case{"set_with_disk2_converted_before",
                     {clean_disk, {0x10, 1000, {}}},
                     image_kind::problem,
                     2,
                     1,
                     0x40,
                     media_line("10")},
        verdict_case{"short_table", {{0x40, 1000, {{0, 672}}}}, image_kind::problem, 1, 0, 0x40, short_line("160")},
        verdict_case{"set_with_disk3_side1",
                     {clean_disk, clean_disk, {0x40, 1000, {{100, 1}}}},
                     image_kind::problem,
                     3,
                     2,
                     0x40,
                     side_line}),
    case_name());

TEST(Verdict, SizeIsJudgedFirst) {
    struct {
        std::size_t length;
        // Tells that the file went on after the buffer was full. The length alone cannot say so,
        // as an image of exactly CAPACITY bytes is converted elsewhere in these tests.
        bool more_data;
        const char* line;
    } const rows[] = {{687, false, "image too short: x.d88\n"},
                      {0, false, "image too short: x.d88\n"},
                      {test_images::CAPACITY, true, "image too large: x.d88\n"}};
    for (const auto& row : rows) {
        const image_verdict v = examine_image(buffer_of(test_images::seqtrk(0x40, row.length)), row.more_data);
        EXPECT_EQ(v.kind, image_kind::problem) << row.length;
        // The size is settled before disks are looked for, so even the full buffer with its proper
        // header reports none.
        EXPECT_EQ(v.disks, 0u) << row.length;
        EXPECT_EQ(format_line(v.line, "x.d88", v.value), row.line);
    }
}

}  // namespace
