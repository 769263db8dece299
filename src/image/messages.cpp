/*
 * Picks the format for a message and fills in its fields in one pass over the text. The writer
 * counts characters it has no room for, so one routine both measures a line and writes it. A
 * format with a new kind of field needs its own branch in write_line, or the field is copied as it
 * stands.
 */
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
    // Not null, since write_line reads the first character unchecked.
    return "";
}

// Any status but too_short gives too_large, even fits, so rule out fits first.
message size_message(image_size_status size) {
    return size == image_size_status::too_short ? message::too_short : message::too_large;
}

namespace {

// Appends to a buffer that never overflows: what does not fit is left out.
struct line_writer {
    char* out;
    std::size_t size;
    std::size_t length = 0;

    void put(char c) {
        // Keeps the last byte for the zero; with size 0 nothing is stored, so out may be null.
        if (length + 1 < size) out[length] = c;
        ++length;
    }
    void put(const char* text) {
        for (; text != nullptr && *text != '\0'; ++text) put(*text);
    }
    void put_decimal(unsigned value) {
        char digits[12];
        std::size_t n = 0;
        // Runs once even for 0; 160 is stored as 0, 6, 1 and put in reverse.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) put(digits[--n]);
    }
};

}  // namespace

// Filled in by hand, not by printf: the page's module would carry all of
// printf for three kinds of field.
std::size_t write_line(char* out, std::size_t size, message which, const char* name, unsigned value) {
    static const char DIGITS[] = "0123456789abcdef";
    line_writer line{out, size};
    for (const char* f = message_format(which); *f != '\0'; ++f) {
        if (std::strncmp(f, "%s", 2) == 0) {
            line.put(name);
            // The loop's own ++f skips the field's last character.
            f += 1;
        } else if (std::strncmp(f, "%02x", 4) == 0) {
            line.put(DIGITS[(value >> 4U) & 0xFU]);
            line.put(DIGITS[value & 0xFU]);
            f += 3;
        } else if (std::strncmp(f, "%u", 2) == 0) {
            line.put_decimal(value);
            f += 1;
        } else {
            line.put(*f);
        }
    }
    // With size 8 and a 10-character line, bytes 0 to 6 hold text and byte 7 the zero.
    if (size > 0) out[line.length < size ? line.length : size - 1] = '\0';
    return line.length;
}
