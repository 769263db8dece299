// Runs the built sidefold in a scratch folder and checks what a user sees:
// standard output, an empty standard error, the exit status, and the bytes
// and names left in the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "case_name.h"
#include "cli/d88_reader.h"
#include "cli/scratch.h"
#include "test_images.h"

using namespace scratch;

namespace {

// ---- arguments ----

struct usage_case {
    const char* name;
    std::vector<std::string> args;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it reports a
// parameter. Without it, a failure would show the struct as a dump of raw bytes.
void PrintTo(const usage_case& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one that Sidefold already has.
class Usage : public Sidefold, public testing::WithParamInterface<usage_case> {};

TEST_P(Usage, TooFewArgumentsPrintUsage) {
    // A convertible image, so a run that went ahead with too few names would have something to
    // convert and would show up in the snapshot.
    write_file(at("in.d88"), test_images::seqtrk());
    const auto before = snapshot();
    const outcome o = sidefold(GetParam().args);
    EXPECT_EQ(o.out, USAGE);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(snapshot(), before);
}

// The flag does not count as a name: {"-f", "in.d88"} has two arguments but only one name, and an
// input and an output are both needed.
INSTANTIATE_TEST_SUITE_P(Arguments, Usage,
                         testing::Values(usage_case{"none", {}}, usage_case{"one_name", {"in.d88"}},
                                         usage_case{"force_alone", {"-f"}},
                                         usage_case{"force_and_one_name", {"-f", "in.d88"}}),
                         case_name());

// "-f" is a flag only as the first argument. Here the first argument is already the input, so the
// image goes to a file called "-f".
TEST_F(Sidefold, ForceFlagInSecondPlaceIsTheOutputName) {
    const bytes in = test_images::seqtrk();
    write_file(at("in.d88"), in);
    const outcome o = sidefold({"in.d88", "-f"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file(at("-f")), expected_output(in));
}

TEST_F(Sidefold, NamesAfterTheOutputAreIgnored) {
    const bytes in = test_images::seqtrk();
    write_file(at("in.d88"), in);
    const outcome o = sidefold({"in.d88", "out.d88", "extra.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file(at("out.d88")), expected_output(in));
    EXPECT_FALSE(fs::exists(at("extra.d88")));
}

// No input is written here. Each near miss is taken as the input name, so the run stops on that
// name as a file that is not there.
TEST_F(Sidefold, OnlyExactDashFIsTheFlag) {
    // "-F" and "--force" are input names; "-f" with a bad image still writes.
    for (const char* flag : {"-F", "--force", "-ff"}) {
        const outcome o = sidefold({flag, "in.d88", "out.d88"});
        EXPECT_EQ(o.out, std::string("cannot open ") + flag + "\n");
        EXPECT_EQ(o.status, 1);
    }
    // With the near miss read as the input, "in.d88" stands in the output's place, so its absence
    // shows that no output was made.
    EXPECT_FALSE(fs::exists(at("in.d88")));
}

// ---- inputs that are refused: nothing is created or changed ----

struct refusal_case {
    const char* name;
    // Force lets a run pass the media and side 1 checks only. The forced rows here (too short, too
    // large, a table of 160 entries) are refused all the same.
    bool force;
    // Two values steer the test body: "folder" is made as a directory, and "missing.d88" is not
    // made at all.
    const char* input;  // name passed on the command line
    bytes content;      // written to it, unless it names a folder
    std::string message;
    std::string windows_message{};  // where a Windows build says otherwise
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

// Entry k of the table lies at byte 32 + 4 * k. A first track at 672 therefore leaves room for
// (672 - 32) / 4 = 160 entries, and entries 160 and 161, set here to nonzero values, lie inside
// the track.
const bytes SHORT_TABLE = test_images::seqtrk(0x40, 4000, {{0, 672}, {160, 0x01000000}, {161, 0x00000110}});
const std::string SHORT_TABLE_LINE = "not SEQTRK format: track table of 160 entries\n";

class Refusal : public Sidefold, public testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, PrintsOneLineAndTouchesNoFile) {
    const refusal_case& c = GetParam();
    // The std::string is needed: == between two const char pointers would compare addresses, not
    // text.
    if (std::string(c.input) == "folder") {
        fs::create_directory(at("folder"));
    } else if (std::string(c.input) != "missing.d88") {
        write_file(at(c.input), c.content);
    }
    std::vector<std::string> args;
    if (c.force) args.push_back("-f");
    args.push_back(c.input);
    args.push_back("out.d88");

    // Once with no output file, once with one that must survive as it was.
    for (const bool existing : {false, true}) {
        // The pass without an output must come first, because the file written for the second pass
        // is not removed in between.
        SCOPED_TRACE(existing ? "existing output" : "no output");
        if (existing) write_file(at("out.d88"), {'k', 'e', 'e', 'p'});
        // Taken after "keep" is written, so that the comparison covers the old output's bytes as
        // well as the set of names.
        const auto before = snapshot();
        const outcome o = sidefold(args);
        // && binds tighter than ?:, so the Windows text is expected only on a Windows build and
        // only for a row that gives one. The other rows leave it empty and share one message.
        EXPECT_EQ(o.out, windows_build() && !c.windows_message.empty() ? c.windows_message : c.message);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(snapshot(), before);
    }
}

// The size rows sit just outside the limits that SizeLimitsThatConvert accepts: 687 bytes is one
// short of the 688-byte header, and CAPACITY + 1 is one too many. In the set past capacity each
// disk would fit alone, but together they make CAPACITY + 1000 bytes, so the limit holds for the
// whole file. Unforced, two used side 1 entries (87 and 89) still give a single line, since the
// run stops at the first failed check.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Refusal,
    testing::Values(
        refusal_case{"missing", false, "missing.d88", {}, "cannot open missing.d88\n"},
        // Windows refuses to open a folder as a file at all.
        refusal_case{"folder", false, "folder", {}, "cannot read folder\n", "cannot open folder\n"},
        refusal_case{"empty", false, "empty.d88", {}, "image too short: empty.d88\n"},
        refusal_case{"one_short_of_header", false, "short.d88", sized(687), "image too short: short.d88\n"},
        refusal_case{"short_even_forced", true, "short.d88", sized(100), "image too short: short.d88\n"},
        refusal_case{"one_past_capacity", false, "big.d88", sized(test_images::CAPACITY + 1),
                     "image too large: big.d88\n"},
        refusal_case{"past_capacity_forced", true, "big.d88", sized(test_images::CAPACITY + 70000),
                     "image too large: big.d88\n"},
        refusal_case{"media_10", false, "ds.d88", test_images::seqtrk(0x10), MEDIA_10},
        refusal_case{"media_f0", false, "x.d88", test_images::seqtrk(0xF0), "not SEQTRK format: type is 0xf0\n"},
        refusal_case{"data_on_side_1", false, "ds.d88", test_images::seqtrk(0x40, 4000, {{87, 5}, {89, 6}}), SIDE},
        refusal_case{"set_whose_disk_2_is_converted_already", false, "set.d88",
                     set_of({sized(5000), test_images::seqtrk(0x10, 3000)}).in, MEDIA_10},
        refusal_case{"set_whose_disk_2_has_data_on_side_1", false, "set.d88",
                     set_of({sized(5000), test_images::seqtrk(0x40, 3000, {{85, 7}})}).in, SIDE},
        refusal_case{"set_past_capacity", false, "big.d88",
                     set_of({sized(test_images::CAPACITY - 1000), sized(2000)}).in, "image too large: big.d88\n"},
        // A table of 160 entries: the first track at 672, where "entries"
        // 160-163 are the first sector's bytes.
        refusal_case{"table_of_160_entries", false, "short.d88", SHORT_TABLE, SHORT_TABLE_LINE},
        refusal_case{"table_of_160_entries_forced", true, "short.d88", SHORT_TABLE, SHORT_TABLE_LINE},
        refusal_case{"name_with_spaces_and_percent",
                     false,
                     "my %s image 100%.d88",
                     {},
                     "image too short: my %s image 100%.d88\n"}),
    case_name());

// Both the image and the output path are bad, and the message tells which was looked at first.
// Opening the output before checking the image would give "cannot open" with the path instead.
TEST_F(Sidefold, FormatFailureNeverTriesTheOutput) {
    write_file(at("in.d88"), test_images::seqtrk(0x10));
    const outcome o = sidefold({"in.d88", "no/such/folder/out.d88"});
    EXPECT_EQ(o.out, MEDIA_10);
    EXPECT_EQ(o.status, 1);
}

// ---- conversions ----

TEST_F(Sidefold, SizeLimitsThatConvert) {
    for (const std::size_t n : {test_images::HEADER, test_images::CAPACITY}) {
        SCOPED_TRACE(n);
        bytes in = sized(n);
        // The smallest image is left alone because its last byte, 687, is the top byte of table
        // entry 163. A value there would count as data on side 1 and the image would be refused.
        if (n > test_images::HEADER) in.back() = 0xEE;  // the very last byte must arrive too
        write_file(at("in.d88"), in);
        const outcome o = sidefold({"in.d88", "out.d88"});
        EXPECT_EQ(o.out, "converted\n");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(read_file(at("out.d88")), expected_output(in));
    }
}

TEST_F(Sidefold, ForcedRunPrintsEveryFailedCheckAndConverts) {
    // Three checks fail: the media byte, and one side 1 entry each for 87 and 89. The value
    // 0x01000000 points far past the 5000 bytes, which shows that a forced run moves entries
    // without judging them.
    const bytes in = test_images::seqtrk(0x10, 5000, {{87, 0x1111}, {89, 0x01000000}});
    write_file(at("in.d88"), in);
    const outcome o = sidefold({"-f", "in.d88", "out.d88"});
    // With force the checks go on after a failure, so SIDE comes twice, once for each entry. The
    // Refusal row with the same two entries expects it once.
    EXPECT_EQ(o.out, MEDIA_10 + SIDE + SIDE + "converted\n");
    EXPECT_EQ(o.status, 0);
    const bytes out = read_file(at("out.d88"));
    EXPECT_EQ(out, expected_output(in));
    // The upper half of the table, from entry 82, moves to the odd places: entry 82 + i goes to 2
    // * i + 1. So 87 (i = 5) lands at 11, and 89 (i = 7) at 15.
    EXPECT_EQ(test_images::entry(out, 11), 0x1111u);
    EXPECT_EQ(test_images::entry(out, 15), 0x01000000u);
}

TEST_F(Sidefold, LineEndAndEndOfFileBytesPassUnchanged) {
    // Text-mode I/O would turn these into other bytes or stop at 0x1A.
    bytes in(70000);
    const std::uint8_t text_bytes[] = {0x0A, 0x0D, 0x1A, 0x0D, 0x0A, 0x0A, 0x1A};
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = text_bytes[i % sizeof text_bytes];
    // The pattern must still pass as an image: byte 27 is the media type, and the loop below
    // clears the side 1 entries 82 to 163. The size field at bytes 28 to 31 keeps the pattern and
    // reads 0x0D1A0D0A, far more than 70000, so the file is taken as one image.
    in[27] = 0x40;
    for (std::size_t k = 82; k < 164; ++k) test_images::set_entry(in, k, 0);
    write_file(at("text.d88"), in);
    const outcome o = sidefold({"text.d88", "out.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(read_file(at("out.d88")), expected_output(in));
}

TEST_F(Sidefold, ConvertsInPlace) {
    const bytes in = test_images::seqtrk(0x40, 300000);
    write_file(at("disk.d88"), in);
    const outcome o = sidefold({"disk.d88", "disk.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(o.status, 0);
    // Comparing the whole folder also proves that no temporary file stays behind. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(snapshot(), (std::map<std::string, bytes>{{"disk.d88", expected_output(in)}}));
}

TEST_F(Sidefold, ReplacedOutputKeepsItsPermissionBits) {
    if (windows_build()) GTEST_SKIP() << "POSIX permission bits do not apply to a Windows build";
    const bytes in = test_images::seqtrk();
    write_file(at("in.d88"), in);
    write_file(at("out.d88"), {'o', 'l', 'd'});
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so an
    // output that was swapped for a fresh file without copying the bits would be noticed.
    fs::permissions(at("out.d88"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const outcome o = sidefold({"in.d88", "out.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(read_file(at("out.d88")), expected_output(in));
    EXPECT_EQ(fs::status(at("out.d88")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Sidefold, OutputThroughASymbolicLinkReplacesItsTarget) {
    if (windows_build()) GTEST_SKIP() << "links made here are not Windows links: not tested for a Windows build";
    const bytes in = test_images::seqtrk();
    write_file(at("in.d88"), in);
    fs::create_directory(at("store"));
    write_file(at("store/real.d88"), {'o', 'l', 'd'});
    // A relative target is resolved from the folder that holds the link, not from the test's
    // working directory.
    fs::create_symlink("store/real.d88", at("link.d88"));
    fs::create_symlink("link.d88", at("link2.d88"));  // a chain of links
    const outcome o = sidefold({"in.d88", "link2.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_TRUE(fs::is_symlink(at("link.d88")));
    EXPECT_TRUE(fs::is_symlink(at("link2.d88")));
    EXPECT_EQ(read_file(at("store/real.d88")), expected_output(in));
    // The five names are in.d88, store, store/real.d88 and the two links. A sixth would be a
    // leftover, in this folder or in the store.
    EXPECT_EQ(snapshot().size(), 5u) << testing::PrintToString(snapshot());
}

// A device has to be opened and written as it is: a new file renamed over its name would replace
// the device node itself.
TEST_F(Sidefold, DevicesAreWrittenDirectly) {
    write_file(at("in.d88"), test_images::seqtrk());
    if (windows_build()) {
        EXPECT_EQ(sidefold({"in.d88", "NUL"}).out, "converted\n");
        // The skip comes after the NUL check, so that check still counts: a failure there is
        // reported even though the test ends as skipped.
        GTEST_SKIP() << "Windows has no device that is always full";
    }
    EXPECT_EQ(sidefold({"in.d88", "/dev/null"}).out, "converted\n");
    // Opening /dev/full succeeds and only writing to it fails, with ENOSPC, hence "cannot write"
    // here and not "cannot open".
    const outcome full = sidefold({"in.d88", "/dev/full"});
    EXPECT_EQ(full.out, "cannot write /dev/full\n");
    EXPECT_EQ(full.status, 1);
}

TEST_F(Sidefold, OutputThatCannotBeCreated) {
    write_file(at("in.d88"), test_images::seqtrk());
    fs::create_directory(at("folder"));
    // Two ways to fail: the folder of the output does not exist, or the name itself is a folder.
    for (const char* name : {"no such folder/out.d88", "folder"}) {
        const auto before = snapshot();
        const outcome o = sidefold({"in.d88", name});
        EXPECT_EQ(o.out, std::string("cannot open ") + name + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(snapshot(), before);
    }
}

// A full disk, simulated by a file size limit below the image's size.
TEST_F(Sidefold, FullDiskLeavesEveryFileAsItWas) {
    const bytes in = test_images::seqtrk(0x40, 200000);
    write_file(at("disk.d88"), in);
    write_file(at("old.d88"), {'o', 'l', 'd'});
    // In place, over an old file, and as a new file. The image is 200000 bytes and the limit
    // 100000, so the write breaks off partway. The input must survive even when it is the output
    // too, and later rows read it again.
    for (const char* output : {"disk.d88", "old.d88", "new.d88"}) {
        SCOPED_TRACE(output);
        const auto before = snapshot();
        const outcome o = sidefold({"disk.d88", output}, {100000});
        EXPECT_EQ(o.out, std::string("cannot write ") + output + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(snapshot(), before);
    }
}

// As root, run as an unprivileged user: permissions do not bind root.
TEST_F(Sidefold, OutputTheUserMayNotWrite) {
    if (running_as_root() && windows_build()) GTEST_SKIP() << "permissions do not bind root, and wine is root's";
    if (running_as_root() && !unprivileged_user_can_run_the_tool()) {
        GTEST_SKIP() << "permissions do not bind root, and user " << UNPRIVILEGED_USER << " cannot reach "
                     << tool_for_another_user();
    }
    write_file(at("in.d88"), test_images::seqtrk());
    write_file(at("locked.d88"), {'o', 'l', 'd'});
    // The folder goes to the user who runs the tool, so that user could rename a new file over
    // locked.d88 although the file itself is read-only. The run must respect the file's own
    // permission and refuse.
    hand_over(dir);
    fs::permissions(at("locked.d88"), fs::perms::owner_read);
    const auto before = snapshot();
    // RLIM_INFINITY sets no limit, so permissions are the only obstacle; the last value asks for
    // the unprivileged user.
    const outcome o = sidefold({"in.d88", "locked.d88"}, {RLIM_INFINITY, RLIM_INFINITY, false, true});
    EXPECT_EQ(o.out, "cannot open locked.d88\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Sidefold, ReadOnlyFolderWithWritableTargetIsWrittenDirectly) {
    if (running_as_root() && windows_build()) GTEST_SKIP() << "permissions do not bind root, and wine is root's";
    if (running_as_root() && !unprivileged_user_can_run_the_tool()) {
        GTEST_SKIP() << "permissions do not bind root, and user " << UNPRIVILEGED_USER << " cannot reach "
                     << tool_for_another_user();
    }
    const limits unprivileged{RLIM_INFINITY, RLIM_INFINITY, false, true};
    const bytes in = test_images::seqtrk();
    write_file(at("in.d88"), in);
    fs::create_directory(at("ro"));
    write_file(at("ro/out.d88"), {'o', 'l', 'd'});
    hand_over(dir);
    // Set only after ro/out.d88 exists, since nobody but root can create files in the folder from
    // here on. A temporary file beside the output is impossible too, so the existing file must be
    // written directly, and a new name cannot be opened.
    fs::permissions(at("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(sidefold({"in.d88", "ro/out.d88"}, unprivileged).out, "converted\n");
    EXPECT_EQ(read_file(at("ro/out.d88")), expected_output(in));
    EXPECT_EQ(sidefold({"in.d88", "ro/new.d88"}, unprivileged).out, "cannot open ro/new.d88\n");
}

// ---- a file that holds several disks ----

// The file as one image, whatever its size fields say.
disk_set one_image(const bytes& in) {
    // The expected bytes come from converting the first header only. A second header further on
    // counts as plain data and must stay as it is.
    return {in, expected_output(in)};
}

// Two disks whose second size field, or the first, is set to `size`.
bytes chain_with(std::size_t disk, std::uint32_t size) {
    bytes in = set_of({sized(5000), sized(3000)}).in;
    // The second disk's header starts at 5000, right after the first disk. The file has 8000
    // bytes, so a second size of 2999 ends the chain at 7999 and 3001 ends it at 8001; only 3000
    // fits.
    test_images::set_size(in, disk == 0 ? 0 : 5000, size);
    return in;
}

struct set_case {
    const char* name;
    disk_set set;
    bool force;
    std::string lines;  // before "converted"
};

void PrintTo(const set_case& c, std::ostream* os) {
    *os << c.name;
}

class Sets : public Sidefold, public testing::WithParamInterface<set_case> {};

TEST_P(Sets, EveryDiskIsConvertedToANewFileAndInPlace) {
    const set_case& c = GetParam();
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "new file");
        // Written anew in each pass, because the in-place pass overwrites its input.
        write_file(at("set.d88"), c.set.in);
        const std::string output = in_place ? "set.d88" : "out.d88";
        std::vector<std::string> args;
        if (c.force) args.push_back("-f");
        args.push_back("set.d88");
        args.push_back(output);
        const outcome o = sidefold(args);
        EXPECT_EQ(o.out, c.lines + "converted\n");
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(read_file(at(output)) == c.set.out) << "not every disk converted within its own bytes";
        // Clears the new file for the next pass. In the in-place pass there is none, and
        // fs::remove then returns false without throwing.
        fs::remove(at("out.d88"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, Sets,
    testing::Values(set_case{"two_disks_of_different_sizes", set_of({sized(150000), sized(4000)}), false, ""},
                    set_case{"three_disks_one_header_only", three_disks(), false, ""},
                    set_case{"disk_2_converted_already_forced", set_of({sized(5000), test_images::seqtrk(0x10, 3000)}),
                             true, MEDIA_10},
                    set_case{"disk_2_with_data_on_side_1_forced",
                             set_of({sized(5000), test_images::seqtrk(0x40, 3000, {{85, 7}})}), true, SIDE},
                    // Size fields that do not chain to the end: one image.
                    set_case{"chain_that_misses_the_end_by_one_byte", one_image(chain_with(1, 2999)), false, ""},
                    set_case{"chain_one_past_the_end", one_image(chain_with(1, 3001)), false, ""},
                    set_case{"size_field_of_0", one_image(chain_with(0, 0)), false, ""}),
    case_name());

TEST_F(Sidefold, TwoSampleDisksInOneFileBothBecomeDoubleSided) {
    const bytes sample = read_file(SIDEFOLD_SAMPLE);
    ASSERT_GT(sample.size(), test_images::HEADER);
    // Works as a set only because the sample's own size field equals its length, so the first copy
    // leads exactly to the second header.
    bytes in = sample;
    in.insert(in.end(), sample.begin(), sample.end());
    write_file(at("two.d88"), in);
    const outcome o = sidefold({"two.d88", "two-2dd.d88"});
    EXPECT_EQ(o.out, "converted\n");
    const bytes out = read_file(at("two-2dd.d88"));
    // Must stop the test on a mismatch: the iterators below are computed from the sample's size
    // and would run past the end of a shorter output.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const auto begin = out.begin() + static_cast<std::ptrdiff_t>(d * sample.size());
        // Each half is cut out and read as a file of its own, so its track offsets must count from
        // its own header and not from the start of the file.
        const d88::disk disk = d88::read_double_sided(bytes(begin, begin + static_cast<std::ptrdiff_t>(sample.size())));
        ASSERT_EQ(disk.error, "");
        EXPECT_EQ(disk.media, 0x10);
        EXPECT_EQ(disk.tracks.size(), 80u);
    }
}

// ---- the sample image, read back as an emulator would ----

TEST_F(Sidefold, SampleBecomesAProperDoubleSidedImage) {
    const bytes in = read_file(SIDEFOLD_SAMPLE);
    ASSERT_GT(in.size(), test_images::HEADER);
    const outcome o = sidefold({SIDEFOLD_SAMPLE, "sample.d88"});
    EXPECT_EQ(o.out, "converted\n");
    const bytes out = read_file(at("sample.d88"));

    // This reader judges the image by its structure, independently of expected_output, so a
    // mistake shared by the tool and that helper would still be caught.
    const d88::disk disk = d88::read_double_sided(out);
    ASSERT_EQ(disk.error, "");
    EXPECT_EQ(disk.media, 0x10);
    ASSERT_EQ(disk.tracks.size(), 80u);
    for (std::size_t i = 0; i < disk.tracks.size(); ++i) {
        // The 80 tracks are all on side 0, one for each cylinder, so the index in the list must
        // equal the cylinder number.
        EXPECT_EQ(disk.tracks[i].cylinder, static_cast<int>(i));
        EXPECT_EQ(disk.tracks[i].side, 0);
        EXPECT_EQ(disk.tracks[i].sectors.size(), 16u);
    }
    // Read as double-sided before conversion, the same image is misplaced.
    EXPECT_NE(d88::read_double_sided(in).error, "");
    // The byte comparison covers what the reader's fields do not show, such as sector contents
    // changed on the way.
    EXPECT_EQ(out, expected_output(in));
}

}  // namespace
