// sidefold: converts a side-by-side single-sided double-track D88 image into
// an interleaved double-sided one.
//   usage: sidefold [-f] <infile> <outfile>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/image_file.h"
#include "image/convert.h"
#include "image/layout.h"

namespace {

constexpr int EXIT_CONVERTED = 0;
constexpr int EXIT_FAILED = 1;

// Every failure is one line on standard output, then status 1.
int fail(const char* message) {
    print_message(message);
    return EXIT_FAILED;
}

// The same for messages that end in a file name, printed exactly as given.
int fail(const char* message, const char* name) {
    print_message((std::string(message) + name + "\n").c_str());
    return EXIT_FAILED;
}

int run(int argc, char** argv) {
    // A reader of the messages that goes away makes a failed write, not a
    // killed run, so the exit status always tells what happened.
    ignore_write_signals();
    const char* const usage = "usage: sidefold [-f] <infile> <outfile>\n";
    if (argc < 2) return fail(usage);
    const bool force = std::strcmp(argv[1], "-f") == 0;
    const int first_name = force ? 2 : 1;
    if (argc < first_name + 2) return fail(usage);
    const char* const input_name = argv[first_name];
    const char* const output_name = argv[first_name + 1];

    std::FILE* in = open_input(input_name);
    if (in == nullptr) return fail("cannot open ", input_name);
    const file_identity input_identity = identify_open_file(in);

    const std::size_t expected_length = expected_image_length(input_name);
    image_buffer input = obtain_image_buffer(expected_length);
    image_buffer output = obtain_image_buffer(expected_length);
    if (!input.bytes || !output.bytes) return fail("cannot allocate memory\n");

    // Where the file system can, the output begins as a clone of the input.
    output_draft draft;
    begin_output(output_name, in, draft);
    const load_result loaded = load_image(in, draft, input);
    std::fclose(in);
    if (!loaded.read_ok) return fail("cannot read ", input_name);
    switch (check_image_size(input.length, loaded.more_data)) {
        case image_size_status::too_short: return fail("image too short: ", input_name);
        case image_size_status::too_large: return fail("image too large: ", input_name);
        case image_size_status::fits: break;
    }

    if (convert_track_table(input, output, force) == conversion_result::stopped) return EXIT_FAILED;

    const input_image as_read{input_identity, input.bytes.get(), input.length};
    switch (save_image(output_name, output.bytes.get(), output.length, as_read, draft)) {
        case save_status::cannot_open: return fail("cannot open ", output_name);
        case save_status::cannot_write: return fail("cannot write ", output_name);
        case save_status::saved: break;
    }
    print_message("converted\n");
    return EXIT_CONVERTED;
}

}  // namespace

#ifdef _WIN32
// Windows gives the arguments as it holds them, in UTF-16, so that no code
// page decides what a name is; the tool reads them in UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i) texts.push_back(argument_text(wide_argv[i]));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
