#include "messages.h"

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
        case message::cannot_write: return "cannot write %s\n";
        case message::converted: return "converted\n";
    }
    return "";
}

message size_message(image_size_status size) {
    return size == image_size_status::too_short ? message::too_short : message::too_large;
}
