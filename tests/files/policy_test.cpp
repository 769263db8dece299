// The policy that writes an output, run over a file system in memory that
// can be told to refuse or fail any call: every route (a clone, a temporary
// file, in place, a device, refused) with its failures.  A run that prints
// "converted" leaves the image whole on stable storage (as a power cut
// would find it); any other leaves every file as it was and adds none.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "cli/run.h"
#include "files/fake_file_system.h"
#include "test_images.h"

namespace {

using fake::bytes;

// What stands at the output's name before the run.
enum class target { absent, regular, device, folder, link };

// The tables below fill this by position, so a new field belongs at the end, with a default. One
// put in the middle would shift the flags after it, and neighbouring bools such as clones and
// in_place would change meaning without a compile error.
struct policy_case {
    const char* name;
    target before;
    std::set<std::string> failing{};      // calls that fail
    // Whether a call stands here or in failing can decide the outcome. With a regular target,
    // replace_file denied sends the run to write in place and end "converted", while replace_file
    // failing ends in "cannot write".
    std::set<std::string> denied{};       // calls refused for lack of permission
    bool clones = false;                  // the file system clones the input
    bool in_place = false;                // the input is the output
    // The test adds a space and the output's name as given on the command line, and expects status
    // 0 for "converted" and 1 for the others.
    std::string says = "converted";       // or "cannot open" / "cannot write"
    bool unnamed_files = true;            // false: named temporary files only, as on Windows
    bool name_taken = false;              // another file takes a free output name just before the run does
    bool replaced_while_closing = false;  // another file is renamed over the output as the run closes it
};

void PrintTo(const policy_case& c, std::ostream* os) {
    *os << c.name;
}

// Both ways of making a file are stopped together; with one left out, the run could still make its
// temporary file the other way.
const std::set<std::string> NO_NEW_FILE = {"create_unnamed_file", "create_new_file"};

// Builds the expected bytes of one disk without the code under test. It starts from a full copy,
// so the rest of the header and the track data must come through unchanged. Entry values are
// moved, not recalculated: cylinder 5 side 1 goes from entry 82 + 5 = 87 to entry 2 * 5 + 1 = 11.
bytes converted(const bytes& in) {
    bytes out = in;
    out[27] = 0x10;
    for (std::size_t c = 0; c < 82; ++c) {
        // Reads come from in, not out. Cylinder 0 puts old entry 82 into entry 1, and cylinder 1
        // then needs old entry 1 for entry 2; read from out, it would get entry 82's value again.
        for (std::size_t s = 0; s < 2; ++s) test_images::set_entry(out, 2 * c + s, test_images::entry(in, 82 * s + c));
    }
    return out;
}

class Policy : public testing::TestWithParam<policy_case> {
protected:
    // The fake disk is shared by the tests, so without this the files and faults of one row would
    // reach the next.
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

TEST_P(Policy, ConvertedIsDurableAndAFailureChangesNothing) {
    const policy_case& c = GetParam();
    fake::disk& disk = fake::the_disk();
    disk.fault.failing = c.failing;
    disk.fault.denied = c.denied;
    disk.fault.shares_blocks = c.clones;
    disk.fault.unnamed_files = c.unnamed_files;
    disk.fault.name_taken_meanwhile = c.name_taken;
    disk.fault.replaced_while_closing = c.replaced_while_closing;
    // 20000 bytes leave 19312 bytes of track data after the 688-byte header, so a route that loses
    // anything behind the header shows up in the comparison.
    const bytes image = test_images::seqtrk(0x40, 20000);
    const bytes old{'o', 'l', 'd'};
    disk.add_folder("box");
    const std::string output = "box/out.d88";
    // The file that takes the image: the target, or what its link names.
    std::string written = output;
    std::string input = "in.d88";
    // In-place rows get this file too. There it is a bystander, which the comparison of names
    // expects to find still present.
    disk.add(input, image);
    switch (c.before) {
        case target::absent: break;
        case target::regular: disk.add(output, c.in_place ? image : old); break;
        case target::device: disk.add(output, {}, fake::kind::device); break;
        case target::folder: disk.add_folder(output); break;
        case target::link:
            disk.add("box/real.d88", old);
            // The link's target is relative to the link's own folder, hence "real.d88" here and
            // "box/real.d88" in written. The byte checks follow the real file, so a run that put a
            // plain file in the link's place would leave the old bytes there and fail.
            disk.add(output, {}, fake::kind::link)->link_target = "real.d88";
            written = "box/real.d88";
            break;
    }
    if (c.in_place) input = output;
    // This copies the map of names but not the files, which both maps reach through the same
    // pointers. The old bytes need their own copy in old_data, because writing in place alters the
    // very object that old_file points to.
    const auto before = disk.now;
    // The test for absent keeps operator[] from adding an empty entry under the output's name,
    // which would upset the comparison of names.
    const std::shared_ptr<fake::file> old_file = c.before == target::absent ? nullptr : disk.now[written];
    const bytes old_data = old_file != nullptr ? old_file->data : bytes();

    std::vector<std::string> args = {"sidefold", input, output};
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(a.data());
    const int status = run_sidefold(static_cast<int>(argv.size()), argv.data());

    const bool success = c.says == "converted";
    EXPECT_EQ(disk.printed, success ? "converted\n" : c.says + " " + output + "\n");
    EXPECT_EQ(status, success ? 0 : 1);
    std::set<std::string> names_before;
    std::set<std::string> names_after;
    for (const auto& e : before) names_before.insert(e.first);
    for (const auto& e : disk.now) names_after.insert(e.first);
    const bool taken = c.name_taken || c.replaced_while_closing;  // by another run
    // The output's name may be new for two reasons: this run made it, or another run's file took
    // it. The second holds after a failure as well, when the name exists but is not this run's
    // doing.
    if ((c.before == target::absent && success) || taken) names_before.insert(output);
    EXPECT_EQ(names_after, names_before) << "no temporary file is left, and nothing else is made";
    EXPECT_EQ(disk.unguarded, std::set<std::string>()) << "a signal at some call would leave these";
    // These flags are armed before the run and must be down again after it. One still up means the
    // other file never came in, and the row would have passed without testing its race.
    EXPECT_FALSE(disk.fault.name_taken_meanwhile || disk.fault.replaced_while_closing) << "the name was never taken";
    EXPECT_FALSE(disk.flushed_unheld) << "the ending signals were let go before the new name was durable";
    if (success && c.before != target::device) {
        EXPECT_FALSE(disk.told_unheld) << "a signal could end the run between the output's change and its line";
    }
    EXPECT_FALSE(fake::signals_are_held()) << "the run ends with the ending signals held";
    if (taken && !success) {
        // This has to be fatal: on a missing name, operator[] would add a null pointer and the
        // next line would follow it.
        ASSERT_EQ(disk.now.count(output), 1u);
        EXPECT_EQ(disk.now[output]->data, (bytes{'r', 'u', 'n'})) << "the file that took the name was changed";
    }
    // A new output made without a name takes its own at once: no hidden
    // name ever stands for it.
    if (c.before == target::absent && c.unnamed_files && !c.name_taken) {
        for (const std::string& name : disk.made_names) EXPECT_EQ(name.find(".sidefold-"), std::string::npos) << name;
    }
    // Lasting has two parts: disk.durable tells which file a name leads to after a power cut, and
    // that file's own durable member tells which bytes it then holds. A lasting name on unflushed
    // bytes fails the second, flushed bytes under a lost name the first.
    if (success) {
        ASSERT_EQ(disk.now.count(written), 1u);
        EXPECT_EQ(disk.now[written]->data, converted(image));
        if (c.before != target::device) {
            ASSERT_EQ(disk.durable.count(written), 1u) << "the new name is not on stable storage";
            EXPECT_EQ(disk.durable[written]->durable, converted(image)) << "a power cut would lose the image";
        }
    } else if (old_file != nullptr) {
        // Pointers are compared, so a new file with equal bytes would not pass. A failed run with
        // an absent target has no old file and is covered by the comparison of names.
        EXPECT_EQ(disk.now[written], old_file) << "the target was replaced";
        EXPECT_EQ(disk.now[written]->data, old_data) << "the target was changed";
        EXPECT_EQ(disk.durable[written], old_file);
    }
}

// Every row here ends in "converted", faults included, because each fault closes one route and
// leaves another open: a failed clone falls back to a copy, a denied creation or rename to writing
// over the target.
INSTANTIATE_TEST_SUITE_P(
    Routes, Policy,
    testing::Values(
        // Through a temporary file, without a name until it is whole, or
        // with a hidden one from the start.
        policy_case{"new_output", target::absent}, policy_case{"replaced_output", target::regular},
        policy_case{"in_place_through_a_temporary_file", target::regular, {}, {}, false, true},
        policy_case{"new_output_named_temporary", target::absent, {}, {}, false, false, "converted", false},
        policy_case{"replaced_output_named_temporary", target::regular, {}, {}, false, false, "converted", false},
        policy_case{"through_a_link", target::link},
        policy_case{
            "new_output_whose_name_is_taken_meanwhile", target::absent, {}, {}, false, false, "converted", true, true},
        // A clone of the input, of which only the header is written.
        policy_case{"clone_new", target::absent, {}, {}, true},
        policy_case{"clone_replaced", target::regular, {}, {}, true},
        policy_case{"clone_in_place", target::regular, {}, {}, true, true},
        policy_case{"clone_refused_so_copied", target::regular, {"clone_from"}, {}, true},
        policy_case{"clone_whose_rename_is_refused_is_written_in_place", target::regular, {}, {"replace_file"}, true},
        // In place, where the folder takes no new file or no rename.
        policy_case{"no_new_file_in_place", target::regular, {}, NO_NEW_FILE},
        policy_case{"no_rename_in_place", target::regular, {}, {"replace_file"}},
        policy_case{"no_rename_input_in_place", target::regular, {}, {"replace_file"}, false, true},
        policy_case{"append_only_folder_in_place", target::regular, {"folder_refuses_renames"}},
        policy_case{"device", target::device}),
    case_name());

// Every row here ends in "cannot open". NO_NEW_FILE denied is harmless to a regular target, which
// is then written in place, but with the target absent there is nothing to write into.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Policy,
    testing::Values(
        policy_case{"folder", target::folder, {}, {}, false, false, "cannot open"},
        policy_case{"may_not_write", target::regular, {"may_write"}, {}, false, false, "cannot open"},
        policy_case{"planted_by_another", target::regular, {"planted_by_another"}, {}, false, false, "cannot open"},
        policy_case{
            "clone_planted_by_another", target::regular, {"planted_by_another"}, {}, true, false, "cannot open"},
        policy_case{"no_new_file_and_no_target", target::absent, {}, NO_NEW_FILE, false, false, "cannot open"},
        policy_case{"append_only_folder_and_no_target",
                    target::absent,
                    {"folder_refuses_renames"},
                    {},
                    false,
                    false,
                    "cannot open"},
        policy_case{"no_new_file_could_be_made", target::absent, NO_NEW_FILE, {}, false, false, "cannot open"}),
    case_name());

// For a new output, name_file failing gives "cannot write" and name_file denied gives "cannot
// open". The row in_place_without_room needs two faults: denying replace_file forces the in-place
// route, on which guarantee_room then fails.
INSTANTIATE_TEST_SUITE_P(
    Failures, Policy,
    testing::Values(
        policy_case{"write_fails_new", target::absent, {"write_at"}, {}, false, false, "cannot write"},
        policy_case{"write_fails_replaced", target::regular, {"write_at"}, {}, false, false, "cannot write"},
        policy_case{"flush_fails", target::regular, {"flush_file"}, {}, false, false, "cannot write"},
        policy_case{"close_fails", target::regular, {"close_file"}, {}, false, false, "cannot write"},
        policy_case{"close_fails_new", target::absent, {"close_file"}, {}, false, false, "cannot write"},
        policy_case{"naming_fails_new", target::absent, {"name_file"}, {}, false, false, "cannot write"},
        policy_case{"close_fails_new_as_another_image_takes_the_name",
                    target::absent,
                    {"close_file"},
                    {},
                    false,
                    false,
                    "cannot write",
                    true,
                    false,
                    true},
        policy_case{"naming_refused_new", target::absent, {}, {"name_file"}, false, false, "cannot open"},
        policy_case{"name_taken_meanwhile_and_rename_refused",
                    target::absent,
                    {},
                    {"replace_file"},
                    false,
                    false,
                    "cannot open",
                    true,
                    true},
        policy_case{"rename_fails", target::regular, {"replace_file"}, {}, false, false, "cannot write"},
        policy_case{"naming_fails", target::regular, {"name_file"}, {}, false, false, "cannot write"},
        policy_case{"attributes_refused", target::regular, {"give_final_attributes"}, {}, false, false, "cannot write"},
        policy_case{
            "no_temporary_file_for_a_replacement", target::regular, NO_NEW_FILE, {}, false, false, "cannot write"},
        policy_case{"clone_flush_fails", target::regular, {"flush_file"}, {}, true, false, "cannot write"},
        policy_case{"clone_write_fails", target::absent, {"write_at"}, {}, true, false, "cannot write"},
        policy_case{"clone_rename_fails", target::regular, {"replace_file"}, {}, true, false, "cannot write"},
        policy_case{"in_place_without_room",
                    target::regular,
                    {"guarantee_room"},
                    {"replace_file"},
                    false,
                    false,
                    "cannot write"},
        policy_case{
            "named_temporary_write_fails", target::regular, {"write_at"}, {}, false, false, "cannot write", false}),
    case_name());

// A file that holds a set of disks: every disk's header is converted, on
// every route, or the file is left as it was.
struct set_case {
    const char* name;
    bool clones;
    bool in_place;
    std::set<std::string> denied;
    // ~std::size_t{0} is the largest value, a call number no run here reaches, and so stands for
    // no failure.
    std::size_t writes_before_failing;  // the write_at call that fails, from 0
    std::string says;
};

void PrintTo(const set_case& c, std::ostream* os) {
    *os << c.name;
}

class SetPolicy : public testing::TestWithParam<set_case> {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

TEST_P(SetPolicy, EveryDiskIsWrittenOrNone) {
    const set_case& c = GetParam();
    fake::disk& disk = fake::the_disk();
    disk.fault.denied = c.denied;
    disk.fault.shares_blocks = c.clones;
    disk.fault.writes_before_failing = c.writes_before_failing;
    const std::size_t lengths[] = {20000, 688, 5000};
    std::vector<bytes> disks;
    bytes expected;
    for (const std::size_t length : lengths) {
        disks.push_back(test_images::seqtrk(0x40, length));
        bytes one = converted(disks.back());
        expected.insert(expected.end(), one.begin(), one.end());
    }
    const bytes image = test_images::disk_set(disks);
    // The expected pieces were converted before being joined, so each header still needs the size
    // of its own disk. The loop step adds the current length before moving d on, which puts the
    // headers at 0, 20000 and 20688.
    for (std::size_t d = 0, at = 0; d < disks.size(); at += lengths[d++]) {
        test_images::set_size(expected, at, static_cast<std::uint32_t>(lengths[d]));
    }
    disk.add("in.d88", image);
    const std::string output = c.in_place ? "in.d88" : "out.d88";
    if (!c.in_place) disk.add(output, {'o', 'l', 'd'});
    // A copy, not a reference, since an in-place run changes these bytes. For in-place rows it is
    // the whole input image.
    const bytes old = disk.now[output]->data;
    std::vector<std::string> args = {"sidefold", "in.d88", output};
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(a.data());
    const int status = run_sidefold(static_cast<int>(argv.size()), argv.data());

    EXPECT_EQ(disk.printed, c.says == "converted" ? "converted\n" : c.says + " " + output + "\n");
    EXPECT_EQ(status, c.says == "converted" ? 0 : 1);
    const bytes& now = disk.now[output]->data;
    const bytes& durable = disk.durable[output]->durable;
    EXPECT_TRUE(now == (c.says == "converted" ? expected : old)) << "the file is neither the old nor the new";
    // This is asked after a failure too: headers that were put back must have been flushed again,
    // not only rewritten.
    EXPECT_TRUE(durable == now) << "a power cut would find another file";
    EXPECT_FALSE(disk.durable[output]->unflushed) << "a power cut could find part of what was written";
    EXPECT_EQ(disk.now.size(), c.in_place ? 1u : 2u) << "no temporary file is left";
}

// A clone writes headers only, so failing call 1 is its second header. In place with the rename
// denied, call 0 went to the temporary file, so call 2 is the second header, met when the first
// has already been changed in the target.
INSTANTIATE_TEST_SUITE_P(
    Sets, SetPolicy,
    testing::Values(
        set_case{"through_a_temporary_file", false, false, {}, ~std::size_t{0}, "converted"},
        set_case{"in_place_through_a_temporary_file", false, true, {}, ~std::size_t{0}, "converted"},
        set_case{"clone", true, false, {}, ~std::size_t{0}, "converted"},
        set_case{"clone_in_place", true, true, {}, ~std::size_t{0}, "converted"},
        set_case{"no_rename_input_in_place", false, true, {"replace_file"}, ~std::size_t{0}, "converted"},
        set_case{"clone_whose_rename_is_refused_in_place", true, true, {"replace_file"}, ~std::size_t{0}, "converted"},
        set_case{"clone_second_header_fails", true, false, {}, 1, "cannot write"},
        // In place, the first write is the temporary file's that may not be renamed.
        set_case{"in_place_first_header_fails", false, true, {"replace_file"}, 1, "cannot write"},
        set_case{
            "in_place_second_header_fails_and_the_first_is_put_back", false, true, {"replace_file"}, 2, "cannot write"},
        set_case{"in_place_third_header_fails_and_all_are_put_back", false, true, {"replace_file"}, 3, "cannot write"}),
    case_name());

// A folder that cannot be flushed after the rename: the run says so, and
// a power cut would find the old file.
TEST(PolicyFolderFlush, FailureIsReportedAndTheOldFileIsWhatLasts) {
    // This test has no fixture, so it resets the shared disk itself, here and at the end. The
    // checks between are non-fatal, which lets the last reset run even if one fails.
    fake::reset();
    fake::disk& disk = fake::the_disk();
    disk.fault.failing = {"flush_folder"};
    const bytes image = test_images::seqtrk(0x40, 20000);
    disk.add("in.d88", image);
    const std::shared_ptr<fake::file> old = disk.add("out.d88", {'o', 'l', 'd'});
    std::vector<std::string> args = {"sidefold", "in.d88", "out.d88"};
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(a.data());
    EXPECT_EQ(run_sidefold(static_cast<int>(argv.size()), argv.data()), 1);
    EXPECT_EQ(disk.printed, "cannot write out.d88\n");
    EXPECT_EQ(disk.durable["out.d88"], old);
    EXPECT_EQ(disk.durable["out.d88"]->durable, (bytes{'o', 'l', 'd'}));
    fake::reset();
}

}  // namespace
