/*
 * Puts a name into a message's text and prints it.
 */
#include "files/console.h"

#include <cstring>
#include <string>

// Only the first %s is replaced, so a % in `name` stays literal.
void print_line(message which, const char* name) {
    std::string line = message_format(which);
    const std::size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, name);
    print_message(line.c_str());
}
