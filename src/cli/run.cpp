// One run of sidefold, from the arguments to the exit status.
#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "files/console.h"
#include "files/image_file.h"
#include "files/signals.h"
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

// The two buffers of a run: the image as read and as converted.
struct run_buffers {
    image_buffer image;
    image_buffer converted;
};

// The buffers last as long as the process, and a later run in it (a test's)
// takes them again: the end of the process returns their memory at once,
// where giving it back before would make the system flush every
// processor's view of it, which takes longer than a clone's whole
// conversion.  `expected` tunes how memory is obtained the first time.
run_buffers* buffers_for_the_run(std::size_t expected) {
    static run_buffers* const kept = new run_buffers;  // never destroyed
    for (image_buffer* b : {&kept->image, &kept->converted}) {
        if (!b->bytes) *b = obtain_image_buffer(expected);
        b->length = 0;
    }
    return kept->image.bytes && kept->converted.bytes ? kept : nullptr;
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
    output_file output(output_name, in);
    const std::size_t expected = output.is_clone() ? HEADER_SIZE : expected_image_length(input_name);
    run_buffers* const buffers = buffers_for_the_run(expected);
    if (buffers == nullptr) return fail(message::cannot_allocate);
    image_buffer& image = buffers->image;
    image_buffer& converted = buffers->converted;

    const input_image loaded = output.read_input(in, image);
    std::fclose(in);
    if (!loaded.read_ok) return fail(message::cannot_read, input_name);
    const image_size_status size = check_image_size(loaded.length, loaded.more_data);
    if (size != image_size_status::fits) return fail(size_message(size), input_name);
    if (convert_track_table(image, converted, force) == conversion_result::stopped) return EXIT_FAILED;

    switch (output.save(converted, loaded)) {
        case save_status::cannot_open: return fail(message::cannot_open, output_name);
        case save_status::cannot_write: return fail(message::cannot_write, output_name);
        case save_status::saved: break;
    }
    // The output is in place: a signal that came meanwhile waits until the
    // run has said so, then ends it as it would have.
    print_line(message::converted);
    std::fflush(stdout);
    release_ending_signals();
    return EXIT_CONVERTED;
}
