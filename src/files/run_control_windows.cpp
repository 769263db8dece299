// Stopping a run over many images on Windows: a console event (Ctrl-C,
// Ctrl-Break) asks the run to stop; the console closed, logoff or shutdown
// also wait a few seconds for the images in hand before the process ends.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "files/run_control.h"
#include "files/signals.h"

namespace {

std::atomic<bool> stop{false};
std::atomic<bool> ended{false};
HANDLE run_ended = nullptr;

// The status that the C runtime gives a run ended by Ctrl-C.
constexpr UINT INTERRUPTED_STATUS = 3;
// How long the system waits for a handler of the console's closing.
constexpr DWORD CLOSING_WAIT_MS = 4000;

BOOL WINAPI on_console_event(DWORD event) {
    stop.store(true);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The process ends when this returns: the run first finishes the images
    // in hand.
    if (run_ended != nullptr) WaitForSingleObject(run_ended, CLOSING_WAIT_MS);
    return FALSE;
}

}  // namespace

bool standard_error_is_terminal() {
    DWORD mode = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return GetFileType(error) == FILE_TYPE_CHAR && GetConsoleMode(error, &mode) != 0;
}

// The temporary file that becomes an output is held in one handle for the
// whole process (file_system_windows.cpp).
bool saves_one_at_a_time() {
    return true;
}

// Handles are bounded by memory alone.
unsigned long open_file_limit() {
    return 0;
}

void begin_stop_watch() {
    // The file library's own handler is set first, so that this one, set
    // after it, is asked first.
    hold_ending_signals();
    release_ending_signals();
    run_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() {
    return stop.load();
}

void end_stop_watch() {
    if (ended.exchange(true)) return;
    if (run_ended != nullptr) SetEvent(run_ended);
}

void end_as_stopped() {
    if (!stop.load()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(INTERRUPTED_STATUS);
}
