// One run of sidefold, from the arguments to the exit status.
#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "cli/image_file.h"
#include "cli/signals.h"
#include "image/convert.h"
#include "image/layout.h"
#include "image/messages.h"

namespace {

constexpr int EXIT_CONVERTED = 0;
constexpr int EXIT_FAILED = 1;

// Every failure is one line on standard output, then status 1.
int fail(message which, const char* name = "") {
    print_line(which, name);
    return EXIT_FAILED;
}

}  // namespace

int run_sidefold(int argc, char** argv) {
    // A reader of the messages that goes away makes a failed write, not a
    // killed run, so the exit status always tells what happened.
    ignore_write_signals();
    if (argc < 2) return fail(message::usage);
    const bool force = std::strcmp(argv[1], "-f") == 0;
    const int first_name = force ? 2 : 1;
    if (argc < first_name + 2) return fail(message::usage);
    const char* const input_name = argv[first_name];
    const char* const output_name = argv[first_name + 1];

    std::FILE* in = open_input(input_name);
    if (in == nullptr) return fail(message::cannot_open, input_name);
    // Where the file system can, the output begins as a clone of the input,
    // and then only the header is read, converted and written.
    output_draft draft;
    begin_output(output_name, in, draft);
    const std::size_t expected = draft.clone.is_open() ? HEADER_SIZE : expected_image_length(input_name);
    image_buffer input = obtain_image_buffer(expected);
    image_buffer output = obtain_image_buffer(expected);
    if (!input.bytes || !output.bytes) return fail(message::cannot_allocate);

    const input_image loaded = load_image(in, draft, input);
    std::fclose(in);
    if (!loaded.read_ok) return fail(message::cannot_read, input_name);
    const image_size_status size = check_image_size(loaded.length, loaded.more_data);
    if (size != image_size_status::fits) return fail(size_message(size), input_name);
    if (convert_track_table(input, output, force) == conversion_result::stopped) return EXIT_FAILED;

    switch (save_image(output_name, output, loaded, draft)) {
        case save_status::cannot_open: return fail(message::cannot_open, output_name);
        case save_status::cannot_write: return fail(message::cannot_write, output_name);
        case save_status::saved: break;
    }
    print_line(message::converted);
    return EXIT_CONVERTED;
}
