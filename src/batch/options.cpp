/*
 * Turns the argument vector into a batch_options and a parse_result that tells the caller what to
 * do next. parse_options goes through the arguments once, keeps the paths in the order given and
 * hands each group of short flags to parse_flags, which shares its loop index. A refused argument
 * leaves its reason in usage_problem.
 */
#include "batch/options.h"

#include <cstring>
#include <string>

namespace {

// A count of images at once: a decimal number from 1 up.
bool parse_jobs(const char* text, unsigned& jobs) {
    constexpr unsigned MAX_JOBS = 1024;
    if (*text == '\0') return false;
    unsigned long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        // Tested after each digit, so value is at most 1024 * 10 + 9 = 10249 here and a long run
        // of digits cannot overflow it.
        if (value > MAX_JOBS) return false;
    }
    jobs = static_cast<unsigned>(value);
    // Refuses "0", since a jobs of 0 stands for one per processor.
    return jobs > 0;
}

// Returns false so that a caller can record the reason and fail in one expression.
bool refuse(batch_options& options, const std::string& why) {
    options.usage_problem = "sidefold-all: " + why + "\n";
    return false;
}

// The options of one argument ("-nv", "-j4", "-o" with its value next).
// `next` is advanced past a value taken from the following argument.
bool parse_flags(int argc, char** argv, int& next, batch_options& options) {
    const char* flags = argv[next] + 1;
    for (; *flags != '\0'; ++flags) {
        const char flag = *flags;
        if (flag == 'n' || flag == 'v' || flag == 'q') {
            (flag == 'n' ? options.dry_run : flag == 'v' ? options.verbose : options.quiet) = true;
            continue;
        }
        if (flag != 'o' && flag != 'j') return refuse(options, std::string("unknown option -") + flag);
        // -o and -j take the rest of the argument as their value: in "-nj4", n is set and j gets
        // "4".
        const char* value = flags + 1;
        if (*value == '\0') {
            if (next + 1 >= argc) return refuse(options, std::string("-") + flag + " needs a value");
            // Moves the index of parse_options itself, so that the value is not read again as a
            // path. It is taken whatever it starts with: "-o -n" names a folder "-n".
            value = argv[++next];
        }
        if (flag == 'j') return parse_jobs(value, options.jobs) || refuse(options, "-j takes a number from 1 to 1024");
        options.output_folder = value;
        // An empty output_folder means in place, so an empty name let through would have the
        // originals converted.
        return !options.output_folder.empty() || refuse(options, "-o takes a folder, not an empty name");
    }
    return true;
}

}  // namespace

parse_result parse_options(int argc, char** argv, batch_options& options) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* const argument = argv[i];
        // A lone "-" is a path too.
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            options.paths.emplace_back(argument);
        } else if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
        } else if (std::strcmp(argument, "--help") == 0) {
            // Later arguments are not looked at, but an error in an earlier one has already
            // returned.
            return parse_result::help;
        } else if (std::strcmp(argument, "--version") == 0) {
            return parse_result::version;
        } else if (argument[1] == '-') {
            refuse(options, std::string("unknown option ") + argument);
            return parse_result::usage_error;
        } else if (!parse_flags(argc, argv, i, options)) {
            return parse_result::usage_error;
        }
    }
    if (!options.paths.empty()) return parse_result::run;
    // With no arguments at all, usage_problem stays empty.
    if (argc > 1) refuse(options, "no PATH given");
    return parse_result::usage_error;
}

const char* usage_text() {
    return "usage: sidefold-all [-n] [-v] [-o FOLDER] [-j N] [-q] PATH...\n"
           "       sidefold-all --help | --version\n";
}

const char* help_text() {
    return "Converts every SEQTRK image among the PATHs (files, and folders walked\n"
           "for .d88 .d77 .88d .98d .1dd files) to a double-sided image, in place.\n"
           "\n"
           "  -n         write nothing; print what would be done with each image\n"
           "  -v         also print a line for each converted image\n"
           "  -o FOLDER  leave the originals; write the converted images, and those\n"
           "             that need none, below FOLDER under the same relative paths\n"
           "  -j N       convert N images at once (default: one per processor)\n"
           "  -q         no progress line on the terminal\n"
           "  --help     print this help\n"
           "  --version  print the version\n"
           "\n"
           "Exit status: 0 when no image had a problem, 1 when any did, 2 for a\n"
           "usage error.\n";
}
