// The signals that would end a run, on POSIX systems: held back while a
// file is written in place or a temporary file takes its place, and made to
// remove temporary files named from their making first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "files/signals.h"
#include "files/signals_posix.h"

namespace fs = std::filesystem;

namespace {

int descriptor(native_handle handle) {
    return static_cast<int>(handle);
}

// What a signal handler needs to remove the temporary files: a folder
// descriptor and a name a slot, the slot in use while its folder is set.
constexpr std::size_t PENDING_NAME_CAPACITY = 256;
constexpr int PENDING_SLOTS = 4;
char pending_names[PENDING_SLOTS][PENDING_NAME_CAPACITY];
volatile std::sig_atomic_t pending_folders[PENDING_SLOTS] = {-1, -1, -1, -1};
bool handlers_installed = false;

extern "C" void remove_pending_and_end(int signal_number) {
    for (int slot = 0; slot < PENDING_SLOTS; ++slot) {
        const int folder = pending_folders[slot];
        if (folder >= 0) unlinkat(folder, pending_names[slot], 0);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

#if defined(__linux__)
// On Linux every signal ends the process by default but these, which stop
// it, continue it or are ignored, whatever the processor: the rest
// (real-time signals among them) are caught.
constexpr int LASTING_SIGNALS[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};
#else
// Elsewhere systems differ in which of their own signals are ignored by
// default, so the ones caught are those that end the process on every
// POSIX system, with SIGEMT, and the real-time signals where there are any.
constexpr int ENDING_SIGNALS[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ, SIGPIPE, SIGABRT, SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV, SIGSYS,    SIGTRAP,
#if defined(SIGEMT)
    SIGEMT,
#endif
};
#endif

const sigset_t& ending_signals() {
    static const sigset_t set = [] {
        sigset_t signals;
#if defined(__linux__)
        sigfillset(&signals);
        for (const int n : LASTING_SIGNALS) sigdelset(&signals, n);
#else
        sigemptyset(&signals);
        for (const int n : ENDING_SIGNALS) sigaddset(&signals, n);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) sigaddset(&signals, n);
#endif
#endif
        return signals;
    }();
    return set;
}

// Signal numbers run below this on every system the tool builds for.
constexpr int SIGNAL_LIMIT = 129;

bool is_ending_signal(int n) {
    return sigismember(&ending_signals(), n) == 1;
}

// Every ending signal removes the pending names, then ends the run as it
// would have; signals that were ignored stay ignored.  One call a signal:
// while they are all held, one that comes in between waits, and an ignored
// one is given back its SIG_IGN before it can act (which discards it, as
// it would have been).
void install_handlers() {
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &ending_signals(), &before) != 0) return;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_mask = ending_signals();
    for (int signal_number = 1; signal_number < SIGNAL_LIMIT; ++signal_number) {
        if (!is_ending_signal(signal_number)) continue;
        struct sigaction previous {};
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            sigaction(signal_number, &previous, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Each thread holds the signals in its own mask, so each keeps its own
// record of the hold.
thread_local sigset_t mask_before_hold;
thread_local bool signals_held = false;

// Threads that write images at once take and give back slots one at a time.
std::mutex slot_lock;

}  // namespace

void ignore_write_signals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void hold_ending_signals() {
    if (signals_held) return;
    signals_held = sigprocmask(SIG_BLOCK, &ending_signals(), &mask_before_hold) == 0;
}

void release_ending_signals() {
    if (!signals_held) return;
    signals_held = false;
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

int remove_if_interrupted(const output_folder& folder, const fs::path& name) {
    const std::lock_guard<std::mutex> only_one(slot_lock);
    const std::string& native = name.native();
    int slot = 0;
    while (slot < PENDING_SLOTS && pending_folders[slot] >= 0) ++slot;
    if (slot == PENDING_SLOTS || native.size() >= PENDING_NAME_CAPACITY) return -1;
    std::memcpy(pending_names[slot], native.c_str(), native.size() + 1);
    // The name is whole before a handler can see the slot in use.
    std::atomic_signal_fence(std::memory_order_release);
    pending_folders[slot] = descriptor(folder.handle);
    // Once a run: the handler knows every slot.
    if (!handlers_installed) install_handlers();
    handlers_installed = true;
    return slot;
}

void keep_if_interrupted(int slot) {
    const std::lock_guard<std::mutex> only_one(slot_lock);
    if (slot >= 0 && slot < PENDING_SLOTS) pending_folders[slot] = -1;
}

void ending_signal_set(sigset_t& set) {
    set = ending_signals();
}
