// The signals that would end a run: held back while a file is written in
// place or a temporary file takes its place, and made to remove temporary
// files named from their making first.  Implemented once per
// system (signals_posix.cpp, file_system_windows.cpp).
#ifndef SIDEFOLD_FILES_SIGNALS_H
#define SIDEFOLD_FILES_SIGNALS_H

#include <filesystem>

#include "files/file_system.h"

// Write signals (a file-size limit, a reader gone) become failed writes.
void ignore_write_signals();

// Holds back the signals that would end the process while a file is being
// written where it is, so that it is never left half old and half new, and
// while a temporary file is named and put in its place, so that no name is
// left behind; release_ending_signals lets the held ones act.
void hold_ending_signals();
void release_ending_signals();

// From now on a signal that would end the process removes `name` from
// `folder` first, so that an interrupted run leaves no temporary file; a
// run may hold a few such names at once.  Called before the file is made
// (a signal can arrive the moment the call that creates it returns), or
// while the ending signals are held.  Signals
// that were ignored stay ignored.  Returns the slot that keep_if_interrupted
// takes, or -1 when the name cannot be held.
int remove_if_interrupted(const output_folder& folder, const std::filesystem::path& name);

// The file in `slot` is gone or renamed: a signal removes it no more.
void keep_if_interrupted(int slot);

#endif
