// A scratch folder in which the built sidefold is run as a user runs it.
#ifndef SIDEFOLD_TESTS_CLI_SCRATCH_H
#define SIDEFOLD_TESTS_CLI_SCRATCH_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_images.h"

namespace scratch {

// Whether the tests (and so the tool beside them) are built with
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

const std::string USAGE = "usage: sidefold [-f] <infile> <outfile>\n";
const std::string MEDIA_10 = "not SEQTRK format: type is 0x10\n";
const std::string SIDE = "not SEQTRK format: data on both sides\n";

struct outcome {
    int status;
    std::string out;
    std::string err;
};

inline std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    std::fclose(f);
    return s;
}

inline bytes read_file(const fs::path& p) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(p, error);
    if (error) return {};
    bytes b(static_cast<std::size_t>(size));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    b.resize(static_cast<std::size_t>(in.gcount()));
    return b;
}

inline void write_file(const fs::path& p, const bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The converted image, worked out here from the input by the rules of the
// format, independently of the tool.
inline bytes expected_output(const bytes& in) {
    bytes out = in;
    out[27] = 0x10;
    for (std::size_t c = 0; c < 82; ++c) {
        for (std::size_t s = 0; s < 2; ++s) test_images::set_entry(out, 2 * c + s, test_images::entry(in, 82 * s + c));
    }
    return out;
}

inline bytes sized(std::size_t n) {
    return test_images::seqtrk(0x40, n);
}

// A file that holds the given disks back to back, and what converting it
// makes: each disk converted on its own.
struct disk_set {
    bytes in;
    bytes out;
};

inline disk_set set_of(const std::vector<bytes>& disks) {
    std::vector<bytes> converted;
    converted.reserve(disks.size());
    for (const bytes& d : disks) converted.push_back(expected_output(d));
    return {test_images::disk_set(disks), test_images::disk_set(converted)};
}

// Three SEQTRK disks of different sizes, the second only a header.
inline disk_set three_disks() {
    return set_of({sized(120000), sized(test_images::HEADER), sized(79312)});
}

// The tool under test: the one built beside the tests, unless SIDEFOLD_EXE
// names another (a copy that an unprivileged user can reach, or a Windows
// build; SIDEFOLD_RUNNER then names the program that runs it).
inline const char* tool_path() {
    const char* chosen = std::getenv("SIDEFOLD_EXE");
    return chosen != nullptr && *chosen != '\0' ? chosen : SIDEFOLD_EXE;
}

// Set (SIDEFOLD_WINDOWS=1) when the tool under test is a Windows build, run
// by SIDEFOLD_RUNNER (wine, say): its lines end in CR LF, and a few cases
// differ or do not apply there.
inline bool windows_build() {
    const char* windows = std::getenv("SIDEFOLD_WINDOWS");
    return windows != nullptr && *windows != '\0';
}

// Set (SIDEFOLD_EMULATED=1) when the tool runs under an emulator such as
// qemu-user, which shares the tool's limits and prints on its own.
inline bool emulated() {
    const char* set = std::getenv("SIDEFOLD_EMULATED");
    return set != nullptr && *set != '\0';
}

// Waits until the started process runs the program given `argument`, so
// that a signal sent to it meets that program, not the test's own fork.
inline void wait_for_exec(pid_t pid, const std::string& argument) {
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream command_line("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string text((std::istreambuf_iterator<char>(command_line)), std::istreambuf_iterator<char>());
        if (text.empty() || text.find(argument) != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

inline bool running_as_root() {
    return geteuid() == 0;
}

// The user the tests run the tool as, when they themselves run as root.
constexpr uid_t UNPRIVILEGED_USER = 65534;  // nobody
constexpr gid_t UNPRIVILEGED_GROUP = 65534;

// Hands the scratch folder and every file in it to the user that runs the
// tool, when that is not us.
inline void hand_over(const fs::path& dir) {
    if (!running_as_root()) return;
    EXPECT_EQ(chown(dir.c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(lchown(e.path().c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
    }
}

// A copy of the tool in a folder of its own that every user can reach, for
// runs as another user: the build may sit where only its owner can go (a
// home folder of mode 0700).  Made once, removed when the tests end.
class reachable_copy {
public:
    reachable_copy() {
        std::string pattern = (fs::exists("/tmp") ? fs::path("/tmp") : fs::temp_directory_path()).string();
        pattern += "/sidefold-tool-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        std::error_code error;
        const fs::path copy = folder_ / "sidefold";
        fs::copy_file(tool_path(), copy, error);
        if (error || chmod(folder_.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) return;
        path_ = copy.string();
    }
    reachable_copy(const reachable_copy&) = delete;
    reachable_copy& operator=(const reachable_copy&) = delete;
    ~reachable_copy() {
        std::error_code error;
        if (!folder_.empty()) fs::remove_all(folder_, error);
    }
    const char* path() const { return path_.empty() ? tool_path() : path_.c_str(); }

private:
    fs::path folder_;
    std::string path_;
};

// The tool as another user runs it: the copy, where the tests run as root
// and run the tool natively.
inline const char* tool_for_another_user() {
    const char* runner = std::getenv("SIDEFOLD_RUNNER");
    if (geteuid() != 0 || (runner != nullptr && *runner != '\0')) return tool_path();
    static const reachable_copy copy;
    return copy.path();
}

// Whether the unprivileged user can run the tool's copy.
inline bool unprivileged_user_can_run_the_tool() {
    const char* tool = tool_for_another_user();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(UNPRIVILEGED_GROUP) != 0 || setuid(UNPRIVILEGED_USER) != 0) _exit(1);
        _exit(access(tool, X_OK) == 0 ? 0 : 1);
    }
    int status = 1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The status of a run that could not be given a system without /proc.
constexpr int NO_RUN_WITHOUT_PROC = 125;

// How a run is started.
struct limits {
    rlim_t file_size = RLIM_INFINITY;
    rlim_t address_space = RLIM_INFINITY;
    bool file_size_signal = false;     // SIGXFSZ at its default, not ignored
    bool unprivileged = false;         // as UNPRIVILEGED_USER when the tests run as root
    std::vector<std::string> under{};  // a command that runs the tool (strace ...)
    std::vector<gid_t> groups{};       // the unprivileged user's supplementary groups
    bool closed_output = false;        // standard output a pipe whose reader is gone
    uid_t user = 0;                    // as this user (and the group of that number) when not 0
    bool without_proc = false;         // root only: /proc unmounted for the run alone
};

// The process that strace, started as `tracer`, runs: its child once that
// runs another program.  strace first forks children of its own, to try
// what the system's tracing can do; a signal meant for the tool that went
// to one of those would never reach the tool.
inline pid_t traced_process(pid_t tracer) {
    for (int tries = 0; tries < 100; ++tries) {
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        for (pid_t pid = 0; children >> pid && pid > 0;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name != "strace") return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "strace started no process";
    return tracer;
}

class Sidefold : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sidefold-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
            if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    fs::path at(const std::string& name) const { return dir / name; }

    // Every name in the scratch folder with its bytes (links by their target).
    std::map<std::string, bytes> snapshot() const {
        std::map<std::string, bytes> files;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = e.path().lexically_relative(dir).string();
            if (e.is_symlink()) {
                files[name + " ->"] = bytes();
                auto target = fs::read_symlink(e.path()).string();
                files[name + " ->"].assign(target.begin(), target.end());
            } else if (e.is_regular_file()) {
                files[name] = read_file(e.path());
            } else {
                files[name + "/"] = bytes();
            }
        }
        return files;
    }

    struct child {
        pid_t pid;
        std::FILE* out;
        std::FILE* err;
    };

    // Starts sidefold with these arguments in the scratch folder, under the
    // given limits.  A file size limit, with SIGXFSZ ignored, makes writes
    // fail as on a full disk; an address-space limit makes memory short.
    child start(const std::vector<std::string>& args, const limits& limit = {}) {
        const bool as_another_user = (limit.unprivileged || limit.user != 0) && running_as_root();
        const char* program = as_another_user ? tool_for_another_user() : tool_path();
        child c{0, std::tmpfile(), std::tmpfile()};
        c.pid = fork();
        if (c.pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            const rlimit no_core{0, 0};  // a signal that dumps core leaves no file
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(fileno(c.out), 1);
            dup2(fileno(c.err), 2);
            if (limit.closed_output) {
                int ends[2];
                if (pipe(ends) != 0) _exit(127);
                dup2(ends[1], 1);
                close(ends[0]);
                close(ends[1]);
            }
            if (limit.file_size != RLIM_INFINITY) {
                signal(SIGXFSZ, limit.file_size_signal ? SIG_DFL : SIG_IGN);
                const rlimit r{limit.file_size, limit.file_size};
                setrlimit(RLIMIT_FSIZE, &r);
            }
            if (limit.address_space != RLIM_INFINITY) {
                const rlimit r{limit.address_space, limit.address_space};
                setrlimit(RLIMIT_AS, &r);
            }
            // In a mount namespace of its own, with /proc private to it (a
            // chroot's root is no mount point to make private), so that no
            // other process loses /proc.
            if (limit.without_proc &&
                (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 umount2("/proc", MNT_DETACH) != 0)) {
                _exit(NO_RUN_WITHOUT_PROC);
            }
            if (as_another_user) {
                const uid_t user = limit.user != 0 ? limit.user : UNPRIVILEGED_USER;
                const gid_t group = limit.user != 0 ? limit.user : UNPRIVILEGED_GROUP;
                if (setgroups(limit.groups.size(), limit.groups.data()) != 0 || setgid(group) != 0 ||
                    setuid(user) != 0) {
                    _exit(126);
                }
            }
            if (!limit.under.empty()) {
                // A sanitizer build's leak check cannot run under ptrace.
                const char* given = std::getenv("ASAN_OPTIONS");
                const std::string options = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
                setenv("ASAN_OPTIONS", options.c_str(), 1);
            }
            std::vector<char*> argv;
            for (const auto& a : limit.under) argv.push_back(const_cast<char*>(a.c_str()));
            const char* runner = std::getenv("SIDEFOLD_RUNNER");
            if (runner != nullptr && *runner != '\0') {
                argv.push_back(const_cast<char*>(runner));
                argv.push_back(const_cast<char*>(program));
                program = runner;
            } else {
                argv.push_back(const_cast<char*>(limit.under.empty() ? "sidefold" : program));
            }
            if (!limit.under.empty()) program = argv[0];
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(program, argv.data());
            _exit(127);
        }
        return c;
    }

    // Waits for the run and takes what it printed.  A Windows build ends its
    // lines with CR LF: each line must, and is then compared as if it ended
    // in LF alone.
    static outcome collect(const child& c) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(c.out), slurp(c.err)};
        if (windows_build()) {
            std::string lf;
            for (const char ch : o.out) {
                if (ch == '\n') {
                    if (lf.empty() || lf.back() != '\r') ADD_FAILURE() << "a line ends without CR: " << o.out;
                    if (!lf.empty() && lf.back() == '\r') lf.pop_back();
                }
                lf.push_back(ch);
            }
            o.out = lf;
        }
        return o;
    }

    // The same, for a run that the tool itself must finish.
    static outcome finish(const child& c) {
        outcome o = collect(c);
        EXPECT_EQ(o.err, "") << "standard error must stay empty";
        return o;
    }

    outcome sidefold(const std::vector<std::string>& args, const limits& limit = {}) {
        return finish(start(args, limit));
    }
};

}  // namespace scratch

#endif
