// sidefold-all: checks, converts and reports a whole collection of images.
//   usage: sidefold-all [-n] [-v] [-o FOLDER] [-j N] [-q] PATH...
#include "batch/batch_run.h"

#ifdef _WIN32
#include "files/console.h"

// Windows gives the arguments in UTF-16; the tool reads them in UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    return run_with_argument_texts(argc, wide_argv, run_sidefold_all);
}
#else
int main(int argc, char** argv) {
    return run_sidefold_all(argc, argv);
}
#endif
