// sidefold-all run as a user runs it, over trees of images that the tests
// make from bytes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/scratch.h"

namespace {

using namespace scratch;
using test_images::CAPACITY;
using test_images::seqtrk;

const std::string USAGE_LINES =
    "usage: sidefold-all [-n] [-v] [-o FOLDER] [-j N] [-q] PATH...\n"
    "       sidefold-all --help | --version\n";

// One file of a mixed collection: what it holds, and what each kind of run
// says about it (empty: no line) and leaves in its place.
struct member {
    std::string name;  // below the collection's folder
    bytes content;
    std::string looked;    // the line of a run with -n
    std::string problem;   // the line of a run that converts, for a problem
    bool converts;         // whether a run that converts changes it
    bool is_image;         // whether it counts in the summary
    bytes converted_to{};  // what a conversion makes of it, where that is not expected_output(content)
};

// The file after a run that converts it.
bytes after_conversion(const member& m) {
    if (!m.converts) return m.content;
    return m.converted_to.empty() ? expected_output(m.content) : m.converted_to;
}

// A table whose first track begins inside it, four entries short.
bytes with_short_table() {
    return seqtrk(0x40, test_images::HEADER + 4096, {{0, test_images::HEADER - 16}});
}

bytes with_side_1_data() {
    return seqtrk(0x40, test_images::HEADER + 4096, {{82 + 40, 0x1234}});
}

const std::vector<member>& collection() {
    static const std::vector<member> members = {
        {"seq.d88", seqtrk(), "would convert", "", true, true},
        {"title one/disk A.D88", seqtrk(0x40, 20000), "would convert", "", true, true},
        {"日本語/ゲーム.d77", seqtrk(0x40, 9000), "would convert", "", true, true},
        {"full.1dd", seqtrk(0x40, CAPACITY), "would convert", "", true, true},
        {"done.88d", seqtrk(0x10), "needs none (type is 0x10, 2DD)", "", false, true},
        {"old.98d", seqtrk(0x00), "needs none (type is 0x00, 2D)", "", false, true},
        {"deep/er/hd.D77", seqtrk(0x20), "needs none (type is 0x20, 2HD)", "", false, true},
        {"one side.d88", seqtrk(0x30), "needs none (type is 0x30, 1D)", "", false, true},
        {"not d88.d88", bytes(5000, 0x55), "not SEQTRK format: type is 0x55", "not SEQTRK format: type is 0x55", false,
         true},
        {"short.d88", bytes(100, 0x40), "image too short", "image too short", false, true},
        {"large.d88", seqtrk(0x40, CAPACITY + 1), "image too large", "image too large", false, true},
        {"side1.d88", with_side_1_data(), "not SEQTRK format: data on both sides",
         "not SEQTRK format: data on both sides", false, true},
        {"sets/two.d88", test_images::disk_set({seqtrk(), seqtrk(0x40, 6000)}), "would convert", "", true, true,
         test_images::disk_set({expected_output(seqtrk()), expected_output(seqtrk(0x40, 6000))})},
        {"sets/done.d88", test_images::disk_set({seqtrk(0x10), seqtrk(0x10, 3000)}), "needs none (type is 0x10, 2DD)",
         "", false, true},
        {"sets/mixed.d88", test_images::disk_set({seqtrk(), seqtrk(0x10)}), "not SEQTRK format: type is 0x10",
         "not SEQTRK format: type is 0x10", false, true},
        {"short table.d88", with_short_table(), "not SEQTRK format: track table of 160 entries",
         "not SEQTRK format: track table of 160 entries", false, true},
        // Not an image by its name: never looked at.
        {"readme.txt", seqtrk(), "", "", false, false},
        {"seq.d88.bak", seqtrk(), "", "", false, false},
    };
    return members;
}

class Batch : public Sidefold {
protected:
    // A path below a folder as the tool prints it: a Windows build joins
    // the names it finds with backslashes.
    static std::string shown(std::string path) {
        if (windows_build()) std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    // The collection in `col`, with a link to a folder of images that must
    // not be followed.
    void make_collection() {
        for (const member& m : collection()) {
            const fs::path p = at("col") / fs::u8path(m.name);
            fs::create_directories(p.parent_path());
            write_file(p, m.content);
        }
        fs::create_directories(at("elsewhere"));
        write_file(at("elsewhere/linked.d88"), seqtrk());
        // Wine shows a link to a folder to a Windows program as a folder.
        if (!windows_build()) fs::create_directory_symlink("../elsewhere", at("col/link"));
        // Nor a link to a file: it would convert a file outside the tree.
        if (!windows_build()) fs::create_symlink("../elsewhere/linked.d88", at("col/file link.d88"));
    }

    // How many images of the collection end as `outcome`.
    static std::string count_of(const std::string& outcome) {
        std::size_t n = 0;
        for (const member& m : collection()) {
            if (!m.is_image) continue;
            const std::string is = !m.problem.empty() ? "problem" : m.converts ? "converts" : "needs none";
            if (is == outcome) ++n;
        }
        return std::to_string(n);
    }

    // What a run over the collection prints: the members' lines in the
    // order of their names, then the summary.
    static std::string expected_lines(bool dry, bool verbose) {
        std::vector<std::pair<fs::path, std::string>> lines;
        for (const member& m : collection()) {
            const std::string text = dry                     ? m.looked
                                     : !m.problem.empty()    ? m.problem
                                     : verbose && m.converts ? "converted"
                                                             : "";
            if (!text.empty()) lines.emplace_back(fs::u8path(m.name), shown("col/" + m.name) + ": " + text + "\n");
        }
        std::sort(lines.begin(), lines.end());
        std::string all;
        for (const auto& l : lines) all += l.second;
        all += count_of("converts");
        all += dry ? " would convert, " : " converted, ";
        all += count_of("needs none");
        all += " need none, ";
        all += count_of("problem");
        all += " problems\n";
        return all;
    }

    outcome run(const std::vector<std::string>& args, const limits& limit = {}) { return sidefold(args, limit); }
};

TEST_F(Batch, LookingChangesNothingAndListsEveryVerdict) {
    make_collection();
    const auto before = snapshot();
    const outcome o = run({"-n", "col"});
    EXPECT_EQ(o.out, expected_lines(true, false));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Batch, ConvertsInPlaceThenASecondRunConvertsNothing) {
    make_collection();
    const auto before = snapshot();
    const outcome o = run({"-v", "col"});
    EXPECT_EQ(o.out, expected_lines(false, true));
    EXPECT_EQ(o.status, 1);
    for (const member& m : collection()) {
        const bytes now = read_file(at("col") / fs::u8path(m.name));
        EXPECT_EQ(now, after_conversion(m)) << m.name;
    }
    EXPECT_EQ(read_file(at("elsewhere/linked.d88")), seqtrk()) << "a link was followed";
    // No other name appeared: no temporary file was left.
    EXPECT_EQ(snapshot().size(), before.size());

    const auto after = snapshot();
    const outcome again = run({"col"});
    const std::string none = std::to_string(std::stoul(count_of("converts")) + std::stoul(count_of("needs none")));
    const std::string summary = "0 converted, " + none + " need none, " + count_of("problem") + " problems\n";
    EXPECT_EQ(again.out.substr(again.out.size() - summary.size()), summary);
    EXPECT_EQ(snapshot(), after);
}

TEST_F(Batch, AnOutputFolderMirrorsTheCollectionAndLeavesItAlone) {
    make_collection();
    const auto before = snapshot();
    const outcome o = run({"-o", "ready", "col", "-j", "3"});
    EXPECT_EQ(o.out, expected_lines(false, false));
    EXPECT_EQ(o.status, 1);
    for (const member& m : collection()) {
        const fs::path out = at("ready") / fs::u8path(m.name);
        if (!m.is_image || !m.problem.empty()) {
            EXPECT_FALSE(fs::exists(out)) << m.name;
        } else {
            EXPECT_EQ(read_file(out), after_conversion(m)) << m.name;
        }
    }
    auto originals = snapshot();
    for (auto it = originals.begin(); it != originals.end();) {
        it = it->first.rfind("ready", 0) == 0 ? originals.erase(it) : std::next(it);
    }
    EXPECT_EQ(originals, before);

    // An existing output is replaced; a run whose output folder lies inside
    // its collection does not take its own outputs for images.
    write_file(at("col/ready/seq.d88"), bytes(10, 1));
    const outcome inside = run({"-o", "col/ready", "col"});
    EXPECT_EQ(read_file(at("col/ready/seq.d88")), expected_output(seqtrk()));
    EXPECT_EQ(inside.out, expected_lines(false, false));
}

// Names on the command line are images whatever they are called; names
// that lead nowhere are problems.
TEST_F(Batch, NamedFilesAndMissingPaths) {
    write_file(at("any name"), seqtrk());
    const outcome o = run({"-v", "any name", "missing", "missing.d88"});
    EXPECT_EQ(o.out,
              "any name: converted\nmissing: cannot open\nmissing.d88: cannot open\n"
              "1 converted, 0 need none, 2 problems\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(at("any name")), expected_output(seqtrk()));
    const outcome again = run({"any name"});
    EXPECT_EQ(again.out, "0 converted, 1 need none, 0 problems\n");
    EXPECT_EQ(again.status, 0);
}

// Each file is taken once however it is named, and two images never go to
// one place below the output folder (letter case aside): the later is left
// alone as a problem.
TEST_F(Batch, EachFileOnceAndEachOutputPlaceOnce) {
    fs::create_directories(at("a1/b1"));
    fs::create_directories(at("a2/b1"));
    write_file(at("a1/b1/img.d88"), seqtrk());
    write_file(at("a2/b1/IMG.d88"), seqtrk(0x40, 9000));
    write_file(at("a2/b1/img 2.d88"), seqtrk(0x10));
    const outcome o = run({"-v", "-o", "out", "a1", "a2", "a1", "a1/b1/img.d88"});
    EXPECT_EQ(o.out, shown("a1/b1/img.d88") + ": converted\n" + shown("a2/b1/IMG.d88") + ": cannot open " +
                         shown("out/b1/IMG.d88") + "\n1 converted, 1 need none, 1 problems\n");
    EXPECT_EQ(read_file(at("out/b1/img.d88")), expected_output(seqtrk()));
    EXPECT_EQ(read_file(at("a2/b1/IMG.d88")), seqtrk(0x40, 9000));

    const outcome in_place = run({"-v", "a1/b1/img.d88", "a2", "a2/b1/IMG.d88", "a2/b1/../b1/IMG.d88"});
    // A file named on the command line is shown as it was given; one found
    // in a folder, under the system's own separator.
    EXPECT_EQ(in_place.out, "a1/b1/img.d88: converted\n" + shown("a2/b1/IMG.d88") +
                                ": converted\n2 converted, 1 need none, 0 problems\n");
    EXPECT_EQ(read_file(at("a2/b1/IMG.d88")), expected_output(seqtrk(0x40, 9000)));
}

// Only regular files are read, and only regular files or new names are
// written below the output folder: a FIFO does not hold the run, and a link
// left in the output tree is not written through.
TEST_F(Batch, NothingButRegularFilesIsReadOrWritten) {
    if (windows_build()) GTEST_SKIP() << "FIFOs and links";
    fs::create_directories(at("col/sub"));
    fs::create_directories(at("elsewhere"));
    for (const char* name : {"col/a.d88", "col/b.d88", "col/sub/c.d88", "col/ok.d88"}) write_file(at(name), seqtrk());
    // Named, a FIFO is a problem; found in a folder, it is no image.
    ASSERT_EQ(mkfifo(at("fifo.d88").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("col/fifo.d88").c_str(), 0600), 0);
    write_file(at("elsewhere/b.d88"), seqtrk(0x10));
    fs::create_directories(at("out"));
    ASSERT_EQ(mkfifo(at("out/a.d88").c_str(), 0600), 0);
    fs::create_symlink("../elsewhere/b.d88", at("out/b.d88"));
    fs::create_directory_symlink("../elsewhere", at("out/sub"));
    const outcome o = run({"fifo.d88", "-o", "out", "col"});
    EXPECT_EQ(o.out,
              "fifo.d88: cannot open\n"
              "col/a.d88: cannot open out/a.d88\n"
              "col/b.d88: cannot open out/b.d88\n"
              "col/sub/c.d88: cannot open out/sub/c.d88\n"
              "1 converted, 0 need none, 4 problems\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(at("out/ok.d88")), expected_output(seqtrk()));
    EXPECT_EQ(read_file(at("elsewhere/b.d88")), seqtrk(0x10));
    EXPECT_FALSE(fs::exists(at("elsewhere/c.d88")));
}

TEST_F(Batch, PermissionsAsAnotherUser) {
    if (windows_build()) GTEST_SKIP() << "POSIX permissions";
    if (!running_as_root() || !unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "needs root and user nobody";
    fs::create_directories(at("col/ro"));
    write_file(at("col/unreadable.d88"), seqtrk());
    write_file(at("col/kept.d88"), seqtrk());
    write_file(at("col/ro/seq.d88"), seqtrk());
    write_file(at("col/ro/locked.d88"), seqtrk());
    fs::create_directories(at("col/closed"));
    write_file(at("col/closed/hidden.d88"), seqtrk());
    hand_over(dir);
    chmod(at("col/unreadable.d88").c_str(), 0);
    chmod(at("col/kept.d88").c_str(), 0444);
    chmod(at("col/ro/locked.d88").c_str(), 0444);
    chmod(at("col/ro").c_str(), 0555);
    chmod(at("col/closed").c_str(), 0);
    limits as_nobody;
    as_nobody.unprivileged = true;
    const outcome o = run({"-v", "col"}, as_nobody);
    EXPECT_EQ(o.out,
              "col/closed: cannot open\n"
              "col/kept.d88: cannot open\n"
              "col/ro/locked.d88: cannot open\n"
              "col/ro/seq.d88: converted\n"
              "col/unreadable.d88: cannot open\n"
              "1 converted, 0 need none, 4 problems\n");
    EXPECT_EQ(o.status, 1);
    // The file in the read-only folder was converted where it is.
    EXPECT_EQ(read_file(at("col/ro/seq.d88")), expected_output(seqtrk()));
    EXPECT_EQ(read_file(at("col/ro/locked.d88")), seqtrk());
    EXPECT_EQ(read_file(at("col/kept.d88")), seqtrk());
}

struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST_F(Batch, CommandLine) {
    write_file(at("a.d88"), seqtrk(0x10));
    fs::create_directories(at("d/e"));
    const std::string help_start = USAGE_LINES + "\n";
    const usage_case cases[] = {
        {{}, 2, "", USAGE_LINES},
        {{"-n"}, 2, "", "sidefold-all: no PATH given\n" + USAGE_LINES},
        {{"-x", "a.d88"}, 2, "", "sidefold-all: unknown option -x\n" + USAGE_LINES},
        {{"--verbose", "a.d88"}, 2, "", "sidefold-all: unknown option --verbose\n" + USAGE_LINES},
        {{"-j", "0", "a.d88"}, 2, "", "sidefold-all: -j takes a number from 1 to 1024\n" + USAGE_LINES},
        {{"-j", "100000", "a.d88"}, 2, "", "sidefold-all: -j takes a number from 1 to 1024\n" + USAGE_LINES},
        {{"-j", "two", "a.d88"}, 2, "", "sidefold-all: -j takes a number from 1 to 1024\n" + USAGE_LINES},
        {{"a.d88", "-j"}, 2, "", "sidefold-all: -j needs a value\n" + USAGE_LINES},
        {{"a.d88", "-o"}, 2, "", "sidefold-all: -o needs a value\n" + USAGE_LINES},
        {{"-o", "", "a.d88"}, 2, "", "sidefold-all: -o takes a folder, not an empty name\n" + USAGE_LINES},
        // An output folder that is or holds a PATH would leave the whole
        // PATH unwalked.
        {{"-o", "d", "d"}, 2, "", "sidefold-all: the output folder is or holds d\n" + USAGE_LINES},
        {{"-o", ".", "d/e/"}, 2, "", "sidefold-all: the output folder is or holds d/e/\n" + USAGE_LINES},
        {{"-o", "d/e", "d"}, 0, "0 converted, 0 need none, 0 problems\n", ""},
        {{"--version"}, 0, "sidefold-all 1.1.0\n", ""},
        {{"-nq", "-j2", "a.d88"},
         0,
         "a.d88: needs none (type is 0x10, 2DD)\n0 would convert, 1 need none, 0 problems\n",
         ""},
        {{"--", "-n"}, 1, "-n: cannot open\n0 converted, 0 need none, 1 problems\n", ""},
    };
    for (const usage_case& c : cases) {
        const outcome o = collect(start(c.args));
        std::string given;
        for (const auto& a : c.args) given += a + " ";
        EXPECT_EQ(o.status, c.status) << given;
        EXPECT_EQ(o.out, c.out) << given;
        // A Windows build ends the usage's lines on standard error in CR LF.
        std::string err = o.err;
        if (windows_build()) err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        EXPECT_EQ(err, c.err) << given;
    }
    // Lines that cannot be written fail the run, which says so.
    if (!windows_build()) {
        const std::string full = "cd '" + dir.string() + "' && '" + tool_path() + "' -n a.d88 >/dev/full 2>err";
        const int status = std::system(full.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const bytes err = read_file(at("err"));
        EXPECT_EQ(std::string(err.begin(), err.end()), "sidefold-all: cannot write standard output\n");
    }
    const outcome help = collect(start({"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, help_start.size()), help_start);
    EXPECT_EQ(help.err, "");
}

// The folder flush left until after an image's rename goes to the folder
// the image was renamed in, even where another folder has taken its path
// before the flush: the image reported converted is on stable storage.
TEST_F(Batch, TheFolderFlushedIsTheOneTheImageWasRenamedIn) {
    if (windows_build() || std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    fs::create_directory(at("box"));
    write_file(at("box/a.d88"), seqtrk());
    const fs::path trace = at("trace.txt");
    limits held;
    // The rename's return is held while the test moves the folder.
    held.under = {"strace",
                  "-f",
                  "-y",
                  "-o",
                  trace.string(),
                  "-e",
                  "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2",
                  "-e",
                  "inject=rename,renameat,renameat2:delay_exit=500000"};
    const child c = start({"-j", "1", "box/a.d88"}, held);
    bool renamed = false;
    for (int look = 0; look < 2000 && !renamed; ++look) {
        renamed = fs::exists(at("box/a.d88")) && read_file(at("box/a.d88")) == expected_output(seqtrk());
        if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(renamed) << "the image was never renamed in place";
    fs::rename(at("box"), at("moved"));
    fs::create_directory(at("box"));
    const outcome o = finish(c);

    EXPECT_EQ(o.out, "1 converted, 0 need none, 0 problems\n");
    EXPECT_EQ(read_file(at("moved/a.d88")), expected_output(seqtrk()));
    std::ifstream lines(trace);
    const std::string traced((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    const std::string real = fs::canonical(dir).string();
    // strace -y names each flushed file; a call another thread interrupts
    // ends its line in "<unfinished ...>" rather than ")".
    std::set<std::string> flushed;
    const std::regex flush_call(R"((?:fsync|fdatasync)\(\d+<([^>]*)>)");
    for (std::sregex_iterator m(traced.begin(), traced.end(), flush_call), end; m != end; ++m) flushed.insert((*m)[1]);
    EXPECT_EQ(flushed.count(real + "/moved"), 1U) << traced;
    EXPECT_EQ(flushed.count(real + "/box"), 0U) << "another folder was flushed\n" << traced;
}

// The images go through in chunks as large as the open files allowed let
// them be: under a low limit a tree larger than it is converted whole, its
// lines in the order of the names.
TEST_F(Batch, ATreeLargerThanTheOpenFilesAllowed) {
    if (windows_build()) GTEST_SKIP() << "a POSIX limit";
    constexpr int IMAGES = 300;
    std::vector<std::pair<std::string, bytes>> made;
    std::string expected;
    std::size_t converted = 0, problems = 0;
    for (const char* folder : {"t/0", "t/1", "t/2"}) fs::create_directories(at(folder));
    for (int i = 0; i < IMAGES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "t/%d/%03d.d88", i % 3, i);
        const bool bad = i % 7 == 3;
        made.emplace_back(name, bad ? bytes(100, 0x40) : seqtrk(0x40, 700 + i));
        write_file(at(name), made.back().second);
    }
    std::sort(made.begin(), made.end());
    for (const auto& [name, content] : made) {
        const bool bad = content.size() == 100;
        expected += shown(name) + (bad ? ": image too short\n" : ": converted\n");
        (bad ? problems : converted) += 1;
    }
    expected += std::to_string(converted) + " converted, 0 need none, " + std::to_string(problems) + " problems\n";
    limits few;
    few.under = {"sh", "-c", "ulimit -n 200 && exec \"$0\" \"$@\""};
    const outcome o = run({"-v", "-j", "2", "t"}, few);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, expected);
    for (const auto& [name, content] : made) {
        EXPECT_EQ(read_file(at(name)), content.size() == 100 ? content : expected_output(content)) << name;
    }
    EXPECT_EQ(snapshot().size(), made.size() + 4) << "a temporary file was left";  // and the four folders
}

// Where the system gives fewer threads than the run would use (here, for
// want of address space for their stacks), it goes on with those it has.
TEST_F(Batch, FewerThreadsThanWantedStillConvertEverything) {
    if (windows_build() || emulated() || UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "a native address-space limit";
    fs::create_directory(at("t"));
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "t/" + std::to_string(100 + i) + ".d88";
        write_file(at(name), seqtrk(0x40, 1000 + i));
        expected += shown(name) + ": converted\n";
    }
    limits little;
    little.address_space = rlim_t{100} << 20;
    const outcome o = run({"-v", "-j", "4", "t"}, little);
    EXPECT_EQ(o.out, expected + "20 converted, 0 need none, 0 problems\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(read_file(at("t/" + std::to_string(100 + i) + ".d88")), expected_output(seqtrk(0x40, 1000 + i)));
    }
}

// On a disk with room for two images more, every image of a folder is
// converted in place, as one at a time would: an image that finds no room
// while others wait for their flush is tried again once they are in place
// and the room of the files they replaced is free.
TEST_F(Batch, NearlyFullDiskConvertsEveryImageInPlace) {
    if (windows_build()) GTEST_SKIP() << "a Linux file system";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    const fs::path small = at("small");
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
    }
    constexpr int IMAGES = 10;
    constexpr std::size_t LENGTH = 300000;
    fs::create_directory(small / "box");
    for (int i = 0; i < IMAGES; ++i) write_file(small / ("box/" + std::to_string(i) + ".d88"), seqtrk(0x40, LENGTH));
    struct statvfs space {};
    ASSERT_EQ(statvfs(small.c_str(), &space), 0);
    const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
    write_file(small / "filler", bytes(static_cast<std::size_t>(free_bytes - 2 * LENGTH - 4096), 'f'));
    const outcome o = run({"-j", "1", "small/box"});
    EXPECT_EQ(o.out, std::to_string(IMAGES) + " converted, 0 need none, 0 problems\n");
    for (int i = 0; i < IMAGES; ++i) {
        EXPECT_EQ(read_file(small / ("box/" + std::to_string(i) + ".d88")), expected_output(seqtrk(0x40, LENGTH))) << i;
    }
    EXPECT_EQ(umount(small.c_str()), 0);
}

// An XFS that shuts down (as it does itself on a log error) once the
// images are renamed, before their folders are flushed, still reports the
// folders flushed, though the new names are lost: no image of those
// folders may be reported converted, in place or below an output folder.
TEST_F(Batch, XfsShutDownBeforeTheFolderFlushesConvertsNothing) {
    if (windows_build()) GTEST_SKIP() << "a Linux file system";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    if (std::system("command -v xfs_io >/dev/null && command -v mkfs.xfs >/dev/null") != 0) {
        GTEST_SKIP() << "needs xfsprogs";
    }
    struct shutdown_case {
        const char* name;
        std::vector<std::string> args;
        const char* placed;  // the file whose conversion shows the names are given
        std::string out;
    };
    const std::vector<shutdown_case> cases = {
        {"in place",
         {"x/in"},
         "x/in/b/c.d88",
         "x/in/a/a.d88: cannot write\nx/in/a/b.d88: cannot write\nx/in/b/c.d88: cannot write\n"
         "0 converted, 0 need none, 3 problems\n"},
        {"new outputs",
         {"-o", "x/out", "x/in"},
         "x/out/b/c.d88",
         "x/in/a/a.d88: cannot write x/out/a/a.d88\nx/in/a/b.d88: cannot write x/out/a/b.d88\n"
         "x/in/b/c.d88: cannot write x/out/b/c.d88\n0 converted, 0 need none, 3 problems\n"},
    };
    for (const shutdown_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = at("x.img").string();
        const std::string point = at("x").string();
        fs::create_directories(point);
        std::string make = "truncate -s 320M '" + image + "'";
        make += " && mkfs.xfs -q -f -m reflink=1 '" + image + "' >/dev/null 2>&1";
        make += " && mount -o loop '" + image + "' '";
        make += point + "'";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount XFS from an image file";
        struct mounted {
            std::string point;
            ~mounted() { umount(point.c_str()); }
        } unmounted_at_end{point};
        for (const char* name : {"in/a/a.d88", "in/a/b.d88", "in/b/c.d88"}) {
            fs::create_directories((at("x") / name).parent_path());
            write_file(at("x") / name, seqtrk());
        }
        ::sync();
        // Every flush waits a little: long enough for the test to see the
        // names given, and to shut the file system down before the folders'
        // flushes return.
        limits slowed;
        slowed.under = {"strace", "-f",          "-o", "/dev/null",
                        "-e",     "trace=fsync", "-e", "inject=fsync:delay_enter=400000"};
        const child run_under = start(c.args, slowed);
        bool placed = false;
        for (int look = 0; look < 5000 && !placed; ++look) {
            placed = fs::exists(at(c.placed)) && read_file(at(c.placed)) == expected_output(seqtrk());
            if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(placed) << "the images never took their names";
        EXPECT_EQ(std::system(("xfs_io -x -c shutdown '" + point + "'").c_str()), 0);
        const outcome o = finish(run_under);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.status, 1);
    }
}

// Where the files cannot be flushed, no image takes its place: each is
// reported and left as it was, in place and below an output folder, and no
// temporary file is left.
TEST_F(Batch, FilesThatCannotBeFlushedAreNeverPutInPlace) {
    if (windows_build() || std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    struct flush_case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<flush_case> cases = {
        {"in place",
         {"box"},
         "box/a.d88: cannot write\nbox/b.d88: cannot write\n0 converted, 1 need none, 2 problems\n"},
        {"new outputs",
         {"-o", "out", "box"},
         "box/a.d88: cannot write out/a.d88\nbox/b.d88: cannot write out/b.d88\nbox/c.d88: cannot write out/c.d88\n"
         "0 converted, 0 need none, 3 problems\n"},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("box"));
        fs::remove_all(at("out"));
        fs::create_directory(at("box"));
        write_file(at("box/a.d88"), seqtrk());
        write_file(at("box/b.d88"), seqtrk(0x40, 5000));
        write_file(at("box/c.d88"), seqtrk(0x10));
        const auto before = snapshot();
        limits failing;
        failing.under = {
            "strace", "-f", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO"};
        const outcome o = run(c.args, failing);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.status, 1);
        auto after = snapshot();
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind("out", 0) == 0 && fs::is_directory(at(it->first)) ? after.erase(it) : std::next(it);
        EXPECT_EQ(after, before);
    }
}

// A run held where it opens wait.d88 (an empty file), until the test lets
// it go on: the system makes the open wait for the test's answer.
class Held : public Batch {
protected:
    void SetUp() override {
        if (windows_build() || !running_as_root()) GTEST_SKIP() << "holding an open needs root";
        Batch::SetUp();
        write_file(at("wait.d88"), {});
    }

    void TearDown() override { release(); }

    // From now on, the next open of wait.d88 waits for release().
    void hold() {
        watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (watch < 0) GTEST_SKIP() << "the system cannot hold an open";
        ASSERT_EQ(fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, at("wait.d88").c_str()), 0);
    }

    // Waits until the run opens wait.d88: every image before it is done.
    void wait_held() {
        pollfd ready{watch, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 20000), 1) << "the run never opened wait.d88";
        fanotify_event_metadata event{};
        ASSERT_EQ(read(watch, &event, sizeof event), static_cast<ssize_t>(sizeof event));
        opened = event.fd;
    }

    // Lets the held open go on, and holds no more.
    void release() {
        if (opened >= 0) {
            const fanotify_response allow{opened, FAN_ALLOW};
            EXPECT_EQ(write(watch, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
            close(opened);
            opened = -1;
        }
        if (watch >= 0) close(watch);
        watch = -1;
    }

    // Whether the process has taken every signal sent to it.
    static bool nothing_pending(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("ShdPnd:", 0) == 0) return line.find_first_not_of("0\t ", 7) == std::string::npos;
        }
        return false;
    }

    int watch = -1;
    int opened = -1;
};

TEST_F(Held, ASignalStopsTheRunBetweenImages) {
    for (const char* name : {"a.d88", "b.d88", "c.d88"}) write_file(at(name), seqtrk());
    hold();
    if (IsSkipped()) return;  // a skip in hold() ends only hold()
    const child c = start({"-j", "1", "a.d88", "b.d88", "wait.d88", "c.d88"});
    wait_held();
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    for (int tries = 0; tries < 2000 && !nothing_pending(c.pid); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release();
    const outcome o = finish(c);
    EXPECT_EQ(o.status, 128 + SIGINT);
    // a.d88 and b.d88 were written, but not yet in place: they stay as
    // they were.
    EXPECT_EQ(o.out,
              "wait.d88: image too short\n"
              "0 converted, 0 need none, 1 problems; stopped after 1 of 4 images\n");
    EXPECT_EQ(read_file(at("a.d88")), seqtrk());
    EXPECT_EQ(read_file(at("b.d88")), seqtrk());
    EXPECT_EQ(read_file(at("c.d88")), seqtrk());
    EXPECT_EQ(snapshot().size(), 4U) << "a temporary file was left";
}

// An image that another program changes while the run holds its converted
// copy (between writing the copy and putting it in place) is not replaced
// by that copy of the image before: it is converted as it now is, or, gone,
// not made again.
TEST_F(Held, AnImageChangedMeanwhileIsConvertedAsItNowIs) {
    const bytes newer = seqtrk(0x40, 9000);
    bytes rewritten = seqtrk();
    rewritten[2000] ^= 0xFF;  // a sector written where it is, the length kept
    struct change_case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string line;
        std::optional<bytes> after;  // empty: no file
    };
    const std::vector<change_case> cases = {
        {"saved anew",
         [&](const fs::path& a) {
             write_file(at("newer.tmp"), newer);
             fs::rename(at("newer.tmp"), a);
         },
         "a.d88: converted\n", expected_output(newer)},
        {"written where it is",
         [&](const fs::path& a) {
             std::fstream file(a, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(2000);
             file.put(static_cast<char>(rewritten[2000]));
         },
         "a.d88: converted\n", expected_output(rewritten)},
        {"removed", [](const fs::path& a) { fs::remove(a); }, "a.d88: cannot open\n", std::nullopt},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("a.d88"), seqtrk());
        hold();
        if (IsSkipped()) return;
        const child run_held = start({"-v", "-j", "1", "a.d88", "wait.d88"});
        wait_held();
        c.change(at("a.d88"));
        release();
        const outcome o = finish(run_held);
        const std::size_t converted = c.after ? 1 : 0;
        EXPECT_EQ(o.out, c.line + "wait.d88: image too short\n" + std::to_string(converted) +
                             " converted, 0 need none, " + std::to_string(2 - converted) + " problems\n");
        if (c.after) {
            EXPECT_EQ(read_file(at("a.d88")), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(at("a.d88")));
        }
        EXPECT_EQ(snapshot().size(), c.after ? 2U : 1U) << "a temporary file was left";
        fs::remove(at("a.d88"));
    }
}

// The progress line goes to a terminal, and is erased at the end; -q and a
// standard error that is not a terminal (every other test) get none.
TEST_F(Held, ProgressOnATerminalOnly) {
    write_file(at("a.d88"), seqtrk());
    for (const bool quiet : {false, true}) {
        hold();
        if (IsSkipped()) return;
        int master = -1;
        int terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        std::vector<std::string> args = {"-j", "1", "a.d88", "wait.d88"};
        if (quiet) args.insert(args.begin(), "-q");
        // Standard error on the terminal, standard output in a file.
        child c{0, std::tmpfile(), nullptr};
        c.pid = fork();
        if (c.pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            dup2(fileno(c.out), 1);
            dup2(terminal, 2);
            std::vector<char*> argv{const_cast<char*>("sidefold-all")};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool_path(), argv.data());
            _exit(127);
        }
        c.err = std::tmpfile();
        close(terminal);
        wait_held();
        // A tenth of a second at most before the line shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        release();
        const outcome o = collect(c);
        std::string drawn;
        char buffer[512];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            drawn.append(buffer, static_cast<std::size_t>(n));
        close(master);
        EXPECT_EQ(o.out, "wait.d88: image too short\n1 converted, 0 need none, 1 problems\n");
        if (quiet) {
            EXPECT_EQ(drawn, "");
        } else {
            EXPECT_NE(drawn.find("\r1 of 2 images, 0 problems"), std::string::npos) << drawn;
            // Erased at the end: spaces over it, back to the line's start.
            EXPECT_EQ(drawn.substr(drawn.size() - 1), "\r") << drawn;
        }
        write_file(at("a.d88"), seqtrk());
    }
}

}  // namespace
