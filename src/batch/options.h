// The command line of sidefold-all.
#ifndef SIDEFOLD_BATCH_OPTIONS_H
#define SIDEFOLD_BATCH_OPTIONS_H

#include <string>
#include <vector>

struct batch_options {
    bool dry_run = false;       // -n: write nothing, list every verdict
    bool verbose = false;       // -v: also a line for each converted image
    bool quiet = false;         // -q: no progress line
    std::string output_folder;  // -o FOLDER; empty: in place
    unsigned jobs = 0;          // -j N; 0: one per processor
    std::vector<std::string> paths;
    std::string usage_problem;  // for a usage error: what is wrong, in one line
};

enum class parse_result { run, help, version, usage_error };

// Options may come before, between and after the paths, alone or together
// (-nv), with their values joined or apart (-j4, -j 4); "--" ends them.
parse_result parse_options(int argc, char** argv, batch_options& options);

// The usage, one line for each form.
const char* usage_text();
// The usage with what each option does.
const char* help_text();

#endif
