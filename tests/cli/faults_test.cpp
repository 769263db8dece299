// Faults a user can meet: memory that runs short, runs that race for the
// same output, and file names that are not plain ASCII.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "cli/scratch.h"
#include "test_images.h"

using namespace scratch;

namespace {

class Faults : public Sidefold {};

TEST_F(Faults, MemoryTooShortForTheBuffers) {
    if (emulated()) GTEST_SKIP() << "an address-space limit binds the emulator too";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow memory";
    if (windows_build()) GTEST_SKIP() << "the address-space limit is for a native build";
    write_file(at("in.d88"), test_images::seqtrk());
    // The smallest address space in which the tool starts at all (to 64 KiB).
    rlim_t low = 1 << 20, high = 1u << 30;
    while (high - low > (64 << 10)) {
        const rlim_t mid = low + (high - low) / 2;
        const outcome probe = collect(start({}, {RLIM_INFINITY, mid}));  // may fail to load: stderr
        (probe.out == USAGE ? high : low) = mid;
    }
    // One more MiB starts it and opens files, but cannot hold two buffers of
    // 1.6 MB; eight more can.
    const limits short_of_memory{RLIM_INFINITY, high + (1 << 20)};
    const outcome o = sidefold({"in.d88", "out.d88"}, short_of_memory);
    EXPECT_EQ(o.out, "cannot allocate memory\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(fs::exists(at("out.d88")));
    EXPECT_EQ(sidefold({"missing.d88", "out.d88"}, short_of_memory).out, "cannot open missing.d88\n")
        << "the input is opened before memory is asked for";
    EXPECT_EQ(sidefold({"in.d88", "out.d88"}, {RLIM_INFINITY, high + (8 << 20)}).out, "converted\n");
}

TEST_F(Faults, RacingRunsLeaveOneWholeImage) {
    constexpr int RUNS = 8;
    std::vector<bytes> expected;
    for (int i = 0; i < RUNS; ++i) {
        bytes in = test_images::seqtrk(0x40, test_images::CAPACITY, {{0, 0x1000u + static_cast<unsigned>(i)}});
        in[test_images::CAPACITY - 1 - static_cast<std::size_t>(i)] = 0xFF;
        write_file(at("in" + std::to_string(i) + ".d88"), in);
        expected.push_back(expected_output(in));
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<child> runs;
        runs.reserve(RUNS);
        for (int i = 0; i < RUNS; ++i) runs.push_back(start({"in" + std::to_string(i) + ".d88", "out.d88"}));
        for (const child& c : runs) EXPECT_EQ(finish(c).out, "converted\n");
        const bytes out = read_file(at("out.d88"));
        int matches = 0;
        for (const bytes& e : expected) matches += out == e ? 1 : 0;
        EXPECT_EQ(matches, 1) << "the output must be exactly one of the converted images";
        EXPECT_EQ(snapshot().size(), static_cast<std::size_t>(RUNS + 1)) << "no temporary file may remain";
    }
}

TEST_F(Faults, InterruptedRunsLeaveNoTemporaryFile) {
    if (windows_build()) GTEST_SKIP() << "the signals sent here are POSIX ones";
    const bytes in = sized(test_images::CAPACITY);
    write_file(at("in.d88"), in);
    const bytes old{'o', 'l', 'd'};
    const bytes converted = expected_output(in);
    // Every signal that ends a process and can be caught, each at times
    // spread over a whole run, so that some land while the temporary file
    // exists; whenever one lands, nothing may be left.
    const std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,  SIGUSR2,      SIGALRM,
                                      SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGIO,    SIGSTKFLT,    SIGABRT,
                                      SIGSYS,    SIGTRAP, SIGBUS,  SIGSEGV, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX};
    const int count = static_cast<int>(signals.size());
    // A sanitizer build leaves the fault signals sent here to the tool: its
    // own report of one, landing inside its allocator, can hang.
    if (UNDER_ADDRESS_SANITIZER) {
        const char* given = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(given != nullptr ? given : "") +
                                    ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    constexpr int MOMENTS = 20;
    for (int step = 0; step < MOMENTS * count; ++step) {
        const int signal_number = signals[static_cast<std::size_t>(step % count)];
        SCOPED_TRACE("step " + std::to_string(step) + ", signal " + std::to_string(signal_number));
        write_file(at("out.d88"), old);
        const child c = start({"in.d88", "out.d88"});
        wait_for_exec(c.pid, "in.d88");
        std::this_thread::sleep_for(std::chrono::microseconds(700 * (step / count) + 13 * (step % count)));
        kill(c.pid, signal_number);
        const outcome o = collect(c);
        // An emulator says that a signal ended the program; the tool itself
        // never writes to standard error.
        if (!emulated() || o.err.rfind("qemu: uncaught target signal", 0) != 0) {
            EXPECT_EQ(o.err, "");
        }
        // Killed or not, "converted" is printed only once the image is whole.
        if (o.status == 0) {
            EXPECT_EQ(o.out, "converted\n");
        }
        const auto files = snapshot();
        ASSERT_EQ(files.size(), 2u) << "a temporary file was left";
        const bytes& out = files.at("out.d88");
        if (o.out.empty()) {
            EXPECT_TRUE(out == old || out == converted) << "the output must be one whole image";
        } else {
            EXPECT_EQ(o.out, "converted\n");
            EXPECT_EQ(out, converted);
        }
    }
}

// The two signals that the C library keeps for itself (32 and 33 with
// glibc) end a process all the same: a run they stop leaves no temporary
// file either, also one that has a name from its making (a user without
// /proc, as on FAT or FUSE).
TEST_F(Faults, SignalsTheCLibraryKeepsLeaveNoNamedTemporaryFile) {
    if (windows_build() || emulated()) GTEST_SKIP() << "Linux signals, sent to the tool itself";
    if (!running_as_root()) GTEST_SKIP() << "only root can take /proc away for a run";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer itself needs /proc";
    if (!unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    const bytes in = sized(test_images::CAPACITY);
    write_file(at("in.d88"), in);
    const bytes old{'o', 'l', 'd'};
    const bytes converted = expected_output(in);
    limits named;
    named.unprivileged = true;
    named.without_proc = true;
    constexpr int MOMENTS = 40;
    for (int step = 0; step < 2 * MOMENTS; ++step) {
        const int signal_number = 32 + step % 2;
        SCOPED_TRACE("step " + std::to_string(step) + ", signal " + std::to_string(signal_number));
        write_file(at("out.d88"), old);
        hand_over(dir);
        const child c = start({"in.d88", "out.d88"}, named);
        wait_for_exec(c.pid, "in.d88");
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (step / 2)));
        kill(c.pid, signal_number);
        const outcome o = collect(c);
        if (o.status == NO_RUN_WITHOUT_PROC) GTEST_SKIP() << "/proc cannot be taken away for a run here";
        EXPECT_EQ(o.err, "");
        const auto files = snapshot();
        ASSERT_EQ(files.size(), 2u) << "a temporary file was left";
        const bytes& out = files.at("out.d88");
        if (o.out.empty()) {
            EXPECT_TRUE(out == old || out == converted) << "the output must be one whole image";
        } else {
            EXPECT_EQ(o.out, "converted\n");
            EXPECT_EQ(out, converted);
        }
    }
}

// Names are printed back exactly as given, in every message that has one.
const std::string ODD = "ディスク 100% %s %n.d88";

struct name_case {
    const char* name;
    std::vector<std::string> args;
    limits limit;
    std::string message;
    std::string windows_message{};  // where a Windows build says otherwise
};

void PrintTo(const name_case& c, std::ostream* os) {
    *os << c.name;
}

class OddNames : public Sidefold, public testing::WithParamInterface<name_case> {
protected:
    void SetUp() override {
        Sidefold::SetUp();
        write_file(at("short " + ODD), sized(100));
        write_file(at("large " + ODD), sized(test_images::CAPACITY + 1));
        write_file(at("good " + ODD), sized(100000));
        fs::create_directory(at("folder " + ODD));
    }
};

TEST_P(OddNames, AreEchoedExactly) {
    const name_case& c = GetParam();
    const outcome o = sidefold(c.args, c.limit);
    EXPECT_EQ(o.out, windows_build() && !c.windows_message.empty() ? c.windows_message : c.message);
    EXPECT_EQ(o.status, 1);
}

TEST_F(OddNames, ConvertToExactlyThatName) {
    const outcome o = sidefold({"good " + ODD, "out " + ODD});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(read_file(at("out " + ODD)), expected_output(sized(100000)));
    EXPECT_EQ(snapshot().size(), 5u) << "nothing but the output is added";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, OddNames,
    testing::Values(
        name_case{"cannot_open_input", {"missing " + ODD, "out.d88"}, {}, "cannot open missing " + ODD + "\n"},
        name_case{"cannot_read",
                  {"folder " + ODD, "out.d88"},
                  {},
                  "cannot read folder " + ODD + "\n",
                  "cannot open folder " + ODD + "\n"},
        name_case{"too_short", {"short " + ODD, "out.d88"}, {}, "image too short: short " + ODD + "\n"},
        name_case{"too_large", {"-f", "large " + ODD, "out.d88"}, {}, "image too large: large " + ODD + "\n"},
        name_case{"cannot_open_output", {"good " + ODD, "no " + ODD + "/x"}, {}, "cannot open no " + ODD + "/x\n"},
        name_case{
            "cannot_write", {"good " + ODD, "out " + ODD}, {50000, RLIM_INFINITY}, "cannot write out " + ODD + "\n"}),
    case_name());

}  // namespace

namespace {

// A reader of the messages that has gone away does not change the exit
// status: a failed run still ends with 1, a converted one with 0.
TEST_F(Faults, MessagesNobodyReadsKeepTheExitStatus) {
    if (windows_build()) GTEST_SKIP() << "a POSIX pipe";
    write_file(at("bad.d88"), test_images::seqtrk(0x10));
    write_file(at("good.d88"), sized(100000));
    limits closed{};
    closed.closed_output = true;
    EXPECT_EQ(sidefold({"bad.d88", "x.d88"}, closed).status, 1);
    EXPECT_EQ(sidefold({"good.d88", "x.d88"}, closed).status, 0);
    EXPECT_EQ(read_file(at("x.d88")), expected_output(sized(100000)));
}

}  // namespace
