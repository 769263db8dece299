// Every line that sidefold prints, written here alone, so that the command
// line and the page say exactly the same.  Each is a printf format that
// ends in a line feed: %s takes a name exactly as it was given, %02x a
// media code, %u a count.  format_line fills one in.
#ifndef SIDEFOLD_IMAGE_MESSAGES_H
#define SIDEFOLD_IMAGE_MESSAGES_H

#include <string>

#include "layout.h"

enum class message {
    usage,            // usage: sidefold [-f] <infile> <outfile>
    cannot_open,      // cannot open NAME
    cannot_allocate,  // cannot allocate memory
    cannot_read,      // cannot read NAME
    too_short,        // image too short: NAME
    too_large,        // image too large: NAME
    media_type,       // not SEQTRK format: type is 0xNN
    both_sides,       // not SEQTRK format: data on both sides
    short_table,      // not SEQTRK format: track table of N entries
    cannot_write,     // cannot write NAME
    converted,        // converted
};

const char* message_format(message which);

// The line `which`, its %s replaced by `name` and its number by `value`,
// written into `out`, of `size` bytes, cut short to fit and ended by a zero
// byte, as snprintf does; returns the whole line's length.  Takes no memory.
std::size_t write_line(char* out, std::size_t size, message which, const char* name = "", unsigned value = 0);

// The same line as a string.
inline std::string format_line(message which, const char* name = "", unsigned value = 0) {
    std::string line(write_line(nullptr, 0, which, name, value) + 1, '\0');
    line.resize(write_line(&line[0], line.size(), which, name, value));
    return line;
}

// The line for an image of a size that does not fit.
message size_message(image_size_status size);

#endif
