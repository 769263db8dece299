// The set of signals that would end a run, for the other POSIX parts of
// the library that need to name them.
#ifndef SIDEFOLD_FILES_SIGNALS_POSIX_H
#define SIDEFOLD_FILES_SIGNALS_POSIX_H

#include <signal.h>

void ending_signal_set(sigset_t& set);

#endif
