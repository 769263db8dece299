// What a run over many images needs of the system beyond files: whether
// standard error is a terminal (for a progress line), and a way for Ctrl-C
// and the other ending signals to stop the run between images instead of
// ending the process in the middle of one.  Implemented once per system
// (run_control_posix.cpp, run_control_windows.cpp).
#ifndef SIDEFOLD_FILES_RUN_CONTROL_H
#define SIDEFOLD_FILES_RUN_CONTROL_H

bool standard_error_is_terminal();

// Whether outputs must be saved one at a time, however many threads run:
// where the system's temporary file is held process-wide (Windows).
bool saves_one_at_a_time();

// How many files the process may hold open at once, after raising that to
// the most the system allows it; 0 where there is no such limit.
unsigned long open_file_limit();

// From this call until end_stop_watch, the ending signals (Ctrl-C, a
// closed terminal, kill) no longer end the process: the first one asks the
// run to stop, which stop_requested then tells.  Called before any other
// thread starts, so that every thread started later leaves the signals to
// the watch.  The faults of the process itself (a bad access, an abort) end
// it as before.
void begin_stop_watch();
bool stop_requested();

// Ends the watch; where a signal stopped the run, ends the process as that
// signal would have ended it, once the caller has said what was done.
void end_stop_watch();
void end_as_stopped();

#endif
