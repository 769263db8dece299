// What users of the Windows build see: names in a console, device names,
// hidden temporary files, kept attributes, stream names.  These run only
// against a Windows build (SIDEFOLD_WINDOWS=1), under wine; each says where
// wine can only stand in for Windows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "cli/scratch.h"
#include "test_images.h"

using namespace scratch;

namespace {

class Windows : public Sidefold {
protected:
    void SetUp() override {
        if (!windows_build()) GTEST_SKIP() << "for a Windows build (SIDEFOLD_WINDOWS=1)";
        Sidefold::SetUp();
    }
};

// The DOS attributes that wine keeps for a file (in the extended attribute
// user.DOSATTRIB); -1 when the file is gone, 0 when it has none stored.
constexpr long HIDDEN = 0x2;
constexpr long SYSTEM = 0x4;

long dos_attributes(const fs::path& file) {
    char value[64] = {};
    const ssize_t size = getxattr(file.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    if (size < 0) return errno == ENOENT ? -1 : 0;
    return std::strtol(value, nullptr, 16);
}

void set_dos_attributes(const fs::path& file, long attributes) {
    const std::string value = "0x" + std::to_string(attributes);
    ASSERT_EQ(setxattr(file.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0)
        << "the file system must take extended attributes";
}

TEST_F(Windows, ConsoleShowsNamesAsTyped) {
    const char* runner = std::getenv("SIDEFOLD_RUNNER");
    ASSERT_NE(runner, nullptr) << "SIDEFOLD_RUNNER names the program that runs the build";
    // `script` gives the run a terminal, which wine turns into a console.
    const std::string command =
        "cd '" + dir.string() + "' && script -qec \"" + runner + " '" + tool_path() + "' 'ない.d88' x.d88\" /dev/null";
    std::FILE* screen = popen(command.c_str(), "r");
    ASSERT_NE(screen, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(screen)) != EOF;) text.push_back(static_cast<char>(c));
    const int status = pclose(screen);
    // The screen's text, without the terminal's control sequences.
    text = std::regex_replace(text, std::regex("\x1b\\[[0-9]*C"), " ");  // cursor forward
    text = std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\r"), "");
    EXPECT_EQ(text, "cannot open ない.d88\n") << "(wine's console stands in for the Windows console here)";
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Windows, DeviceNamesThatDoNotOpenAreRefusedAtOnce) {
    write_file(at("in.d88"), test_images::seqtrk());
    fs::create_directory(at("sub"));
    const auto before = snapshot();
    for (const char* name : {"PRN", "LPT1", "prn.d88", "sub\\lpt1.d88", "Com9.txt"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const outcome o = sidefold({"in.d88", name});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.out, std::string("cannot open ") + name + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_LT(took, std::chrono::milliseconds(900)) << "no temporary file, no retried rename";
        EXPECT_EQ(snapshot(), before);
    }
    std::printf("(which devices exist differs: wine has no printer, and maps AUX and COM ports to serial ports)\n");
}

TEST_F(Windows, StreamNamesAreRefused) {
    write_file(at("in.d88"), test_images::seqtrk());
    write_file(at("out.d88"), {'o', 'l', 'd'});
    const auto before = snapshot();
    for (const char* name : {"out.d88:stream", "new.d88:stream:$DATA"}) {
        SCOPED_TRACE(name);
        const outcome o = sidefold({"in.d88", name});
        EXPECT_EQ(o.out, std::string("cannot open ") + name + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(snapshot(), before);
    }
    std::printf("(wine has no streams: NTFS's own handling of such names is not seen here)\n");
}

// The temporary file is seen from a second process while the run writes it.
TEST_F(Windows, TemporaryFileIsHidden) {
    write_file(at("in.d88"), sized(test_images::CAPACITY));
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    int seen = 0;
    long attributes_seen = 0;
    for (int round = 0; round < 5 && seen == 0; ++round) {
        const child c = start({"in.d88", "out.d88"});
        siginfo_t info{};
        for (;;) {
            alignas(inotify_event) char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at_event = 0; got > 0 && at_event < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at_event);
                const std::string name = event->len > 0 ? event->name : "";
                at_event += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (name.rfind(".sidefold-", 0) != 0) continue;
                // Wine stores the attribute just after making the file.
                for (int look = 0; look < 2000; ++look) {
                    const long attributes = dos_attributes(dir / name);
                    if (attributes < 0) break;
                    attributes_seen |= attributes;
                    if (attributes != 0) break;
                }
                ++seen;
            }
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
                break;
            }
        }
        EXPECT_EQ(finish(c).out, "converted\n");
    }
    close(watch);
    ASSERT_GT(seen, 0) << "the temporary file was never seen";
    EXPECT_EQ(attributes_seen & HIDDEN, HIDDEN) << "created without FILE_ATTRIBUTE_HIDDEN";
    std::printf("(wine also hides every dot-name itself; here the stored attribute is read)\n");
}

TEST_F(Windows, ReplacedFilesKeepHiddenAndSystemAttributes) {
    const bytes in = sized(100000);
    write_file(at("in.d88"), in);
    for (const long kept : {HIDDEN, SYSTEM, HIDDEN | SYSTEM}) {
        SCOPED_TRACE("attributes " + std::to_string(kept));
        write_file(at("out.d88"), {'o', 'l', 'd'});
        set_dos_attributes(at("out.d88"), kept);
        EXPECT_EQ(sidefold({"in.d88", "out.d88"}).out, "converted\n");
        EXPECT_EQ(read_file(at("out.d88")), expected_output(in));
        EXPECT_EQ(dos_attributes(at("out.d88")) & (HIDDEN | SYSTEM), kept) << "replaced";

        write_file(at("disk.d88"), in);
        set_dos_attributes(at("disk.d88"), kept);
        EXPECT_EQ(sidefold({"disk.d88", "disk.d88"}).out, "converted\n");
        EXPECT_EQ(read_file(at("disk.d88")), expected_output(in));
        EXPECT_EQ(dos_attributes(at("disk.d88")) & (HIDDEN | SYSTEM), kept) << "in place";
    }
    // A plain file stays plain: the temporary file's Hidden does not stick.
    write_file(at("plain.d88"), {'o', 'l', 'd'});
    EXPECT_EQ(sidefold({"in.d88", "plain.d88"}).out, "converted\n");
    EXPECT_EQ(dos_attributes(at("plain.d88")) & (HIDDEN | SYSTEM), 0);
    EXPECT_EQ(sidefold({"in.d88", "fresh.d88"}).out, "converted\n");
    EXPECT_EQ(dos_attributes(at("fresh.d88")) & (HIDDEN | SYSTEM), 0);
}

// Paths longer than the 260 characters of old Windows programs: input and
// output, new, replaced and in place.
TEST_F(Windows, PathsLongerThan260CharactersConvert) {
    std::string folder;
    for (int depth = 0; depth < 4; ++depth) folder += std::string(80, static_cast<char>('a' + depth)) + "\\";
    fs::create_directories(dir / std::regex_replace(folder, std::regex("\\\\"), "/"));
    const std::string in = folder + "in.d88";
    const std::string out = folder + "out.d88";
    ASSERT_GT(in.size(), 300u);
    const bytes image = sized(100000);
    const fs::path in_file = dir / std::regex_replace(in, std::regex("\\\\"), "/");
    const fs::path out_file = dir / std::regex_replace(out, std::regex("\\\\"), "/");
    write_file(in_file, image);
    for (const char* way : {"new", "replaced"}) {
        SCOPED_TRACE(way);
        EXPECT_EQ(sidefold({in, out}).out, "converted\n");
        EXPECT_EQ(read_file(out_file), expected_output(image));
    }
    EXPECT_EQ(sidefold({in, in}).out, "converted\n");
    EXPECT_EQ(read_file(in_file), expected_output(image));
}

// A device name is one only as a path's last name: folders may be called so.
TEST_F(Windows, FoldersNamedLikeDevicesTakeOutputs) {
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    for (const char* folder : {"con", "lpt1", "Aux"}) {
        SCOPED_TRACE(folder);
        fs::create_directory(at(folder));
        const std::string output = std::string(folder) + "\\out.d88";
        EXPECT_EQ(sidefold({"in.d88", output}).out, "converted\n");
        EXPECT_EQ(read_file(at(folder) / "out.d88"), expected_output(image));
    }
}

}  // namespace
