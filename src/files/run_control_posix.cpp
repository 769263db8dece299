// Stopping a run over many images on POSIX systems: the ending signals are
// blocked in every thread and taken by one thread of their own, which asks
// the run to stop; the faults of the process itself are left to end it.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "files/run_control.h"
#include "files/signals_posix.h"

namespace {

// Signals of the process's own faults: blocking them would not stop them.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
// Signal numbers run below this on every system the tool builds for.
constexpr int SIGNAL_LIMIT = 129;

struct stop_watch {
    sigset_t watched;
    sigset_t mask_before;
    std::thread watcher;
    std::atomic<bool> stop{false};
    std::atomic<bool> ending{false};
    std::atomic<int> signal_number{0};
};

stop_watch watch;

// The ending signals that are not ignored (those stay ignored) and are not
// faults.
void watched_signals(sigset_t& set) {
    ending_signal_set(set);
    for (const int n : FAULT_SIGNALS) sigdelset(&set, n);
    for (int n = 1; n < SIGNAL_LIMIT; ++n) {
        struct sigaction now {};
        if (sigismember(&set, n) == 1 && sigaction(n, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            sigdelset(&set, n);
        }
    }
}

void take_signals() {
    for (;;) {
        int taken = 0;
        if (sigwait(&watch.watched, &taken) != 0 || watch.ending.load()) return;
        int none = 0;
        watch.signal_number.compare_exchange_strong(none, taken);
        watch.stop.store(true);
    }
}

int first_watched_signal() {
    for (int n = 1; n < SIGNAL_LIMIT; ++n) {
        if (sigismember(&watch.watched, n) == 1) return n;
    }
    return 0;
}

}  // namespace

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool saves_one_at_a_time() {
    return false;
}

unsigned long open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
    if (files.rlim_cur != files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    constexpr unsigned long MOST = std::numeric_limits<unsigned long>::max();
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur > MOST) return 0;
    return static_cast<unsigned long>(files.rlim_cur);
}

void begin_stop_watch() {
    watched_signals(watch.watched);
    pthread_sigmask(SIG_BLOCK, &watch.watched, &watch.mask_before);
    try {
        watch.watcher = std::thread(take_signals);
    } catch (const std::exception&) {
        // No thread to take them (a limit on processes): the signals end
        // the run as they would end sidefold, which leaves no temporary
        // file and no image half written either.
        pthread_sigmask(SIG_SETMASK, &watch.mask_before, nullptr);
    }
}

bool stop_requested() {
    return watch.stop.load();
}

void end_stop_watch() {
    if (!watch.watcher.joinable()) return;
    watch.ending.store(true);
    // One of its own signals wakes the watcher, which then sees the end.
    const int wake = first_watched_signal();
    if (wake != 0) pthread_kill(watch.watcher.native_handle(), wake);
    watch.watcher.join();
    pthread_sigmask(SIG_SETMASK, &watch.mask_before, nullptr);
}

void end_as_stopped() {
    const int taken = watch.signal_number.load();
    if (taken == 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    signal(taken, SIG_DFL);
    sigset_t just_that;
    sigemptyset(&just_that);
    sigaddset(&just_that, taken);
    pthread_sigmask(SIG_UNBLOCK, &just_that, nullptr);
    raise(taken);
    // A signal that did not end the process after all: the shell's status
    // for it.
    _exit(128 + taken);
}
