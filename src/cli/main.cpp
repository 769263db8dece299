// sidefold: converts a D88 image whose track table lists the sides one
// after the other (SEQTRK) into an interleaved double-sided one.
//   usage: sidefold [-f] <infile> <outfile>
#include "cli/run.h"

#ifdef _WIN32
#include "files/console.h"

// Windows gives the arguments as it holds them, in UTF-16, so that no code
// page decides what a name is; the tool reads them in UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    return run_with_argument_texts(argc, wide_argv, run_sidefold);
}
#else
int main(int argc, char** argv) {
    return run_sidefold(argc, argv);
}
#endif
