// What users of the Windows build see: names in a console, device names,
// hidden temporary files, kept attributes, stream names.  These run only
// against a Windows build (SIDEFOLD_WINDOWS=1), under wine; each says where
// wine can only stand in for Windows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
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

// The folder of wine's prefix, whose dosdevices/ holds the drives.
fs::path wine_prefix() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix != nullptr && *prefix != '\0') return prefix;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".wine";
}

// A path as the Windows build names it: wine gives the whole file system
// as drive Z:.
std::string windows_path(const fs::path& path) {
    return "Z:" + std::regex_replace(path.string(), std::regex("/"), "\\");
}

bool strace_present() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// Waits up to ten seconds for `ready`.
bool wait_until(const std::function<bool()>& ready) {
    for (int tries = 0; tries < 10000; ++tries) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The names in a snapshot, for a failure's message.
std::string names_in(const std::map<std::string, bytes>& files) {
    std::string names;
    for (const auto& file : files) names += " " + file.first;
    return names;
}

unsigned permission_bits(const fs::path& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
    for (const char* name :
         {"PRN", "LPT1", "prn.d88", "sub\\lpt1.d88", "Com9.txt", "COM¹", "lpt².d88", "Lpt³", "CONIN$", "conout$.d88"}) {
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

// A run ended while its temporary file is written or flushed (each held
// there for a while) leaves no temporary file.  SIGKILL, as TerminateProcess
// (or a closed console or a logoff once their handlers time out), ends it
// at once: the old output stays as it was.  Ctrl-C (wine turns SIGINT into
// CTRL_C_EVENT) may reach the tool only as the held call returns, and then
// waits for a rename begun: the output is the old one or the whole image.
// The run's one thread takes SIGINT only as the held call returns; wine's
// signal handler then starts the thread that runs the console handler, and
// that start (the only thread the run starts) is held on the run's side, so
// that the run goes no further before the console handler has ended it
// (else a loaded machine lets the run finish first).  The folder is judged
// once wine has closed the ended run's handles, which it does after the
// process is gone.
TEST_F(Windows, RunEndedWhileWritingOrFlushingLeavesNoFile) {
    if (!strace_present()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    const bytes in = sized(test_images::CAPACITY);
    const bytes converted = expected_output(in);
    write_file(at("in.d88"), in);
    for (const std::string held : {"pwrite64", "fsync"}) {
        for (const int signal_number : {SIGINT, SIGKILL}) {
            for (const bool replacing : {true, false}) {
                SCOPED_TRACE(held + ", signal " + std::to_string(signal_number) +
                             (replacing ? ", replacing" : ", new"));
                // What an earlier row left (and failed for) is cleared away.
                for (const auto& entry : fs::directory_iterator(dir)) {
                    if (entry.path().filename() != "in.d88") fs::remove(entry.path());
                }
                if (replacing) write_file(at("out.d88"), {'o', 'l', 'd'});
                const auto before = snapshot();
                limits held_there;
                const bool interrupted = signal_number == SIGINT;
                held_there.under = {"strace",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=" + held + (interrupted ? ",clone,clone3" : ""),
                                    "-e",
                                    "inject=" + held + ":delay_enter=1500000"};
                if (interrupted) {
                    held_there.under.insert(held_there.under.end(), {"-e", "inject=clone,clone3:delay_exit=2000000"});
                }
                const child c = start({"in.d88", "out.d88"}, held_there);
                const pid_t tool = traced_process(c.pid);
                // The flush begins once the file is written whole.
                const bool there = wait_until([&] {
                    for (const auto& entry : fs::directory_iterator(dir)) {
                        const std::string name = entry.path().filename().string();
                        std::error_code size_error;
                        if (name.rfind(".sidefold-", 0) == 0 &&
                            (held != "fsync" || fs::file_size(entry.path(), size_error) == in.size())) {
                            return true;
                        }
                    }
                    return false;
                });
                EXPECT_TRUE(there) << "the temporary file was never seen";
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(tool, signal_number);
                const outcome o = collect(c);
                EXPECT_EQ(o.out, "");
                EXPECT_NE(o.status, 0);
                auto whole = before;
                whole["out.d88"] = converted;
                EXPECT_TRUE(wait_until([&] {
                    const auto now = snapshot();
                    return now == before || (interrupted && now == whole);
                })) << (interrupted ? "a temporary file left, or a damaged output"
                                    : "a temporary file left, or the output changed")
                    << "; the folder holds:" << names_in(snapshot());
            }
        }
    }
}

// Names mean what they mean to any Windows program: trailing dots and
// spaces dropped, a drive-relative name on another drive (Q:, mapped to a
// folder of its own) in that drive's current folder; a name given in the
// \\?\ form is taken literally.
TEST_F(Windows, NamesMeanWhatWindowsMakesOfThem) {
    const bytes image = sized(100000);
    const bytes old{'o', 'l', 'd'};
    fs::create_directory(at("q"));
    const fs::path drive = wine_prefix() / "dosdevices" / "q:";
    std::error_code error;
    fs::remove(drive, error);
    fs::create_directory_symlink(at("q"), drive);
    struct name_case {
        std::string in;
        std::string out;
        std::string written;  // the file that gets the image
    };
    const std::string literal = "\\\\?\\" + windows_path(dir) + "\\lit.d88.";
    for (const name_case& c : std::vector<name_case>{{"in.d88", "out.d88.", "out.d88"},
                                                     {"in.d88", "out.d88 ", "out.d88"},
                                                     {"in.d88", "out.d88 .. ", "out.d88"},
                                                     {"in.d88 ", "out.d88", "out.d88"},
                                                     {"in.d88.", "out.d88", "out.d88"},
                                                     {"Q:in.d88", "out.d88", "out.d88"},
                                                     {"in.d88", "Q:out.d88", "q/out.d88"},
                                                     {"Q:in.d88", "q:out.d88.", "q/out.d88"},
                                                     {"in.d88", literal, "lit.d88."}}) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        for (const char* folder : {"", "q/"}) {
            write_file(at(std::string(folder) + "in.d88"), image);
            write_file(at(std::string(folder) + "out.d88"), old);
        }
        std::map<std::string, bytes> expected = snapshot();
        expected[c.written] = expected_output(image);
        const outcome o = sidefold({c.in, c.out});
        EXPECT_EQ(o.out, "converted\n");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(snapshot(), expected);
        fs::remove(at("lit.d88."), error);
    }
    fs::remove(drive, error);
}

// Wine keeps a file's DACL in its Unix permission bits, read and write for
// the owner and for Everyone as the others (the group's bits and execute
// are wine's own additions): 0666 is a DACL that grants Everyone full
// control, 0600 one that grants Everyone nothing.  A replaced file, and one converted in
// place, keeps it.
TEST_F(Windows, ReplacedFileKeepsItsDacl) {
    const bytes image = sized(100000);
    for (const unsigned mode : {0666u, 0600u, 0604u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        for (const char* out : {"out.d88", "in.d88"}) {
            SCOPED_TRACE(out);
            write_file(at("in.d88"), image);
            write_file(at("out.d88"), {'o', 'l', 'd'});
            ASSERT_EQ(chmod(at(out).c_str(), mode), 0);
            EXPECT_EQ(sidefold({"in.d88", out}).out, "converted\n");
            EXPECT_EQ(read_file(at(out)), expected_output(image));
            EXPECT_EQ(permission_bits(at(out)) & 0606, mode & 0606);
        }
    }
    std::printf("(wine has no ACLs of its own: NTFS's inherited entries and owners are not seen here)\n");
}

// The arguments are read as Windows holds them (UTF-16): with the ANSI code
// page 1252 (wine's for this locale) and the manifest's UTF-8 setting not
// applied (a copy of the build with the setting's name changed), a name
// outside that code page still names its file, and is printed back in UTF-8.
TEST_F(Windows, NamesOutsideTheCodePageWithoutTheUtf8Setting) {
    std::ifstream built(tool_path(), std::ios::binary);
    std::string program((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    const std::string setting = "<activeCodePage";
    const std::size_t at_setting = program.find(setting);
    ASSERT_NE(at_setting, std::string::npos) << "the manifest sets the UTF-8 code page";
    program.replace(at_setting, setting.size(), "<inactiveCodePg");
    const fs::path copy = dir / "copy" / "sidefold.exe";
    fs::create_directory(dir / "copy");
    std::ofstream(copy, std::ios::binary) << program;
    const char* given = std::getenv("SIDEFOLD_EXE");
    const std::string before = given != nullptr ? given : "";
    setenv("SIDEFOLD_EXE", copy.c_str(), 1);

    const bytes image = sized(100000);
    write_file(at("ディスク é.d88"), image);
    const outcome missing = sidefold({"ない é.d88", "x.d88"});
    EXPECT_EQ(missing.out, "cannot open ない é.d88\n");
    EXPECT_EQ(missing.status, 1);
    const outcome converted = sidefold({"ディスク é.d88", "出力 ü.d88"});
    EXPECT_EQ(converted.out, "converted\n");
    EXPECT_EQ(read_file(at("出力 ü.d88")), expected_output(image));

    if (given != nullptr) {
        setenv("SIDEFOLD_EXE", before.c_str(), 1);
    } else {
        unsetenv("SIDEFOLD_EXE");
    }
}

// A release build of a command: stripped, with a version resource
// (product, version, the copyright line of LICENSE, its own file name) and
// a manifest naming Windows 10 and 11.
void check_version_resource(const fs::path& exe) {
    std::ifstream built(exe, std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program.find(".debug_"), std::string::npos) << "debug sections left in";
    // Version strings are UTF-16 in the resource.
    const auto wide = [](const std::string& text) {
        std::string utf16;
        for (const char c : text) {
            utf16.push_back(c);
            utf16.push_back('\0');
        }
        return utf16;
    };
    std::ifstream license_file(fs::path(__FILE__).parent_path() / ".." / ".." / "LICENSE");
    std::string copyright;
    for (std::string line; std::getline(license_file, line);) {
        if (line.rfind("Copyright", 0) == 0) copyright = line;
    }
    ASSERT_FALSE(copyright.empty()) << "LICENSE names its copyright holder";
    // A string's value follows its key, its terminator and the padding
    // to four bytes.
    const auto value_of = [&](const std::string& key) {
        std::size_t at = program.find(wide(key) + std::string(2, '\0'));
        if (at == std::string::npos) return std::string("(none)");
        at += wide(key).size() + 2;
        if (program.compare(at, 2, std::string(2, '\0')) == 0) at += 2;
        std::string value;
        for (; at + 1 < program.size() && (program[at] != '\0' || program[at + 1] != '\0'); at += 2) {
            value.push_back(program[at]);
        }
        return value;
    };
    EXPECT_NE(program.find(wide("VS_VERSION_INFO")), std::string::npos);
    EXPECT_EQ(value_of("ProductName"), "sidefold");
    EXPECT_EQ(value_of("ProductVersion"), "1.1.0");
    EXPECT_EQ(value_of("FileVersion"), "1.1.0");
    EXPECT_EQ(value_of("LegalCopyright"), copyright);
    EXPECT_EQ(value_of("OriginalFilename"), exe.filename().string());
    // Windows 10 and 11 share one identifier.
    EXPECT_NE(program.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
}

// sidefold, and sidefold-all built beside it.
TEST_F(Windows, ExecutablesCarryTheirVersionAndSupportedSystems) {
    for (const fs::path& exe : {fs::path(tool_path()), fs::path(tool_path()).parent_path() / "sidefold-all.exe"}) {
        SCOPED_TRACE(exe.string());
        check_version_resource(exe);
    }
}

// A named pipe takes the image as it comes, as pipes do elsewhere; the
// reader is a small Windows program built beside the tool.
TEST_F(Windows, NamedPipeOutputTakesTheImage) {
    const fs::path reader = fs::path(tool_path()).parent_path() / "windows_pipe_reader.exe";
    ASSERT_TRUE(fs::exists(reader)) << "the Windows build makes " << reader;
    const char* runner = std::getenv("SIDEFOLD_RUNNER");
    ASSERT_NE(runner, nullptr) << "SIDEFOLD_RUNNER names the program that runs the build";
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    const std::string pipe_name = "sidefold-test-" + std::to_string(getpid());
    const pid_t reading = fork();
    if (reading == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(runner, runner, reader.c_str(), pipe_name.c_str(), "got.d88", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(at("got.d88.ready")); })) << "the pipe was never made";
    fs::remove(at("got.d88.ready"));
    const std::string output = "\\\\.\\pipe\\" + pipe_name;
    const outcome o = sidefold({"in.d88", output});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(o.status, 0);
    // A reader that no writer reached waits on.
    if (o.status != 0) kill(reading, SIGKILL);
    int status = 0;
    waitpid(reading, &status, 0);
    EXPECT_EQ(read_file(at("got.d88")), expected_output(image));
    EXPECT_EQ(snapshot().size(), 2u) << "nothing but the input and what the pipe took";
}

}  // namespace
