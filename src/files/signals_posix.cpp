// The signals that would end a run, on POSIX systems: held back while a
// file is written in place or a temporary file takes its place, and made to
// remove temporary files named from their making first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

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

#if defined(__linux__) && defined(__GLIBC__) &&                                                                     \
    (defined(__x86_64__) && !defined(__ILP32__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__s390x__))
// glibc keeps two of the kernel's signals for itself (32 and 33): it leaves
// them out of its signal sets and refuses to hold or catch them, yet each
// ends the process by default.  They are held and caught through the
// system calls themselves, whose mask and action are laid out alike on
// these processors, with the return path glibc gives its own handlers.
// Other C libraries keep other signals, which they use themselves: those
// are left to them.
#define SIDEFOLD_KERNEL_SIGNALS 1
constexpr int KERNEL_SIGNALS = 64;

struct kernel_mask {
    unsigned long bits[KERNEL_SIGNALS / (8 * sizeof(unsigned long))];
};

struct kernel_action {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    kernel_mask mask;
};

void add_signal(kernel_mask& mask, int n) {
    constexpr int WORD = 8 * sizeof(unsigned long);
    mask.bits[(n - 1) / WORD] |= 1UL << ((n - 1) % WORD);
}

bool set_kernel_mask(int how, const kernel_mask* mask, kernel_mask* before) {
    return syscall(SYS_rt_sigprocmask, how, mask, before, sizeof(kernel_mask)) == 0;
}

bool set_kernel_action(int n, const kernel_action* action, kernel_action* before) {
    return syscall(SYS_rt_sigaction, n, action, before, sizeof(kernel_mask)) == 0;
}
#endif

// Gives the signal its default action back, and sends it again: it acts
// once the handler returns, as it would have.
void end_as_signalled(int signal_number) {
#if defined(SIDEFOLD_KERNEL_SIGNALS)
    kernel_action by_default{};
    by_default.handler = SIG_DFL;
    set_kernel_action(signal_number, &by_default, nullptr);
    syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal_number);
#else
    signal(signal_number, SIG_DFL);
    raise(signal_number);
#endif
}

extern "C" void remove_pending_and_end(int signal_number) {
    for (int slot = 0; slot < PENDING_SLOTS; ++slot) {
        const int folder = pending_folders[slot];
        if (folder >= 0) unlinkat(folder, pending_names[slot], 0);
    }
    end_as_signalled(signal_number);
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

#if defined(SIDEFOLD_KERNEL_SIGNALS)
// Every signal of the kernel's that ends the process, those the C library
// keeps for itself among them.
bool is_lasting_signal(int n) {
    for (const int lasting : LASTING_SIGNALS) {
        if (n == lasting) return true;
    }
    return false;
}

const kernel_mask& ending_kernel_signals() {
    static const kernel_mask mask = [] {
        kernel_mask all{};
        for (int n = 1; n <= KERNEL_SIGNALS; ++n) {
            if (!is_lasting_signal(n)) add_signal(all, n);
        }
        return all;
    }();
    return mask;
}

thread_local kernel_mask mask_before_hold;

bool hold_all(kernel_mask& before) {
    return set_kernel_mask(SIG_BLOCK, &ending_kernel_signals(), &before);
}

void restore(const kernel_mask& before) {
    set_kernel_mask(SIG_SETMASK, &before, nullptr);
}

// The signals that the C library would not catch get the handler it gave
// `caught`, as the kernel holds it (with whatever return path the library
// gives handlers); signals that were ignored stay ignored.
void catch_the_library_signals(int caught) {
    kernel_action action{};
    if (caught == 0 || !set_kernel_action(caught, nullptr, &action) || action.handler != remove_pending_and_end) return;
    action.mask = ending_kernel_signals();
    for (int n = 1; n <= KERNEL_SIGNALS; ++n) {
        if (is_lasting_signal(n) || is_ending_signal(n)) continue;
        kernel_action previous{};
        if (set_kernel_action(n, &action, &previous) && previous.handler == SIG_IGN) {
            set_kernel_action(n, &previous, nullptr);
        }
    }
}
#else
thread_local sigset_t mask_before_hold;

bool hold_all(sigset_t& before) {
    return sigprocmask(SIG_BLOCK, &ending_signals(), &before) == 0;
}

void restore(const sigset_t& before) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void catch_the_library_signals(int /*caught*/) {}
#endif

// Every ending signal removes the pending names, then ends the run as it
// would have; signals that were ignored stay ignored.  One call a signal:
// while they are all held, one that comes in between waits, and an ignored
// one is given back its SIG_IGN before it can act (which discards it, as
// it would have been).
void install_handlers() {
    decltype(mask_before_hold) before;
    if (!hold_all(before)) return;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_mask = ending_signals();
    int caught = 0;
    for (int signal_number = 1; signal_number < SIGNAL_LIMIT; ++signal_number) {
        if (!is_ending_signal(signal_number)) continue;
        struct sigaction previous {};
        if (sigaction(signal_number, &action, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN) {
            sigaction(signal_number, &previous, nullptr);
        } else if (caught == 0) {
            caught = signal_number;
        }
    }
    catch_the_library_signals(caught);
    restore(before);
}

// Each thread holds the signals in its own mask, so each keeps its own
// record of the hold.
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
    signals_held = hold_all(mask_before_hold);
}

void release_ending_signals() {
    if (!signals_held) return;
    signals_held = false;
    restore(mask_before_hold);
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
