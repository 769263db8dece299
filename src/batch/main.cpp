// sidefold-all: checks, converts and reports a whole collection of images.
//   usage: sidefold-all [-n] [-v] [-o FOLDER] [-j N] [-q] PATH...
#include "batch/batch_run.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "files/console.h"

// Windows gives the arguments in UTF-16; the tool reads them in UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) texts.push_back(argument_text(wide_argv[i]));
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return run_sidefold_all(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run_sidefold_all(argc, argv);
}
#endif
