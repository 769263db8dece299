#include "messages.h"

#include <cstring>

const char* message_format(message which) {
    switch (which) {
        case message::usage: return "usage: sidefold [-f] <infile> <outfile>\n";
        case message::cannot_open: return "cannot open %s\n";
        case message::cannot_allocate: return "cannot allocate memory\n";
        case message::cannot_read: return "cannot read %s\n";
        case message::too_short: return "image too short: %s\n";
        case message::too_large: return "image too large: %s\n";
        case message::media_type: return "not SEQTRK format: type is 0x%02x\n";
        case message::both_sides: return "not SEQTRK format: data on both sides\n";
        case message::short_table: return "not SEQTRK format: track table of %u entries\n";
        case message::cannot_write: return "cannot write %s\n";
        case message::converted: return "converted\n";
    }
    return "";
}

message size_message(image_size_status size) {
    return size == image_size_status::too_short ? message::too_short : message::too_large;
}

// Filled in by hand, not by printf: the page's module would carry all of
// printf for three kinds of field.
std::string format_line(message which, const char* name, unsigned value) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string line;
    for (const char* f = message_format(which); *f != '\0'; ++f) {
        if (std::strncmp(f, "%s", 2) == 0) {
            if (name != nullptr) line += name;
            f += 1;
        } else if (std::strncmp(f, "%02x", 4) == 0) {
            line += DIGITS[(value >> 4U) & 0xFU];
            line += DIGITS[value & 0xFU];
            f += 3;
        } else if (std::strncmp(f, "%u", 2) == 0) {
            line += std::to_string(value);
            f += 1;
        } else {
            line += *f;
        }
    }
    return line;
}
