// A file system in memory behind the calls of file_system.h, console.h and
// signals.h, so that the policy that replaces files can be run on any
// machine, as any user, and told to fail at any call.  It keeps two views
// of every file and folder: what is there now, and what a power cut would
// leave (file data once flushed, folder entries once the folder is flushed).
#ifndef SIDEFOLD_TESTS_FILES_FAKE_FILE_SYSTEM_H
#define SIDEFOLD_TESTS_FILES_FAKE_FILE_SYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fake {

using bytes = std::vector<std::uint8_t>;

enum class kind { regular, device, folder, link };

struct file {
    kind type = kind::regular;
    bytes data;     // now
    bytes durable;  // as a power cut would leave it
    // Written since it was last flushed: a power cut could leave any part
    // of those writes, not only `durable`.
    bool unflushed = false;
    std::uint32_t bits = 0644;
    std::uint32_t owner = 0;
    std::string link_target;
    std::uint64_t id = 0;
};

// The calls that can be told to fail, by the names they have in
// file_system.h.
struct faults {
    std::set<std::string> failing;  // these calls fail
    std::set<std::string> denied;   // these calls are refused for lack of permission
    bool shares_blocks = false;     // the input's file system can clone
    bool unnamed_files = true;      // files can be made without a name
    std::uint64_t free_space = ~std::uint64_t{0};
    bool name_taken_meanwhile = false;    // another file takes the output's free name just before the run does
    bool replaced_while_closing = false;  // another file is renamed over a name of the file being closed
    // The write_at call after this many fails, once; the later ones succeed.
    std::size_t writes_before_failing = ~std::size_t{0};
};

struct disk {
    // Every entry by its path ("out.d88", "box/out.d88"), now and as a power
    // cut would leave the folders.
    std::map<std::string, std::shared_ptr<file>> now;
    std::map<std::string, std::shared_ptr<file>> durable;
    faults fault;
    std::vector<std::string> calls;  // in order, as made
    std::string printed;             // standard output
    // Temporary names that stood, at some call, with neither the ending
    // signals held nor a signal set to remove them: names that a run
    // interrupted there would leave behind.
    std::set<std::string> unguarded;
    std::set<std::string> made_names;  // every name a file was made or linked under
    // A folder was flushed after a file made without a name took its place,
    // with the ending signals not held: a signal just before would have
    // ended the run with the new name not yet durable.
    bool flushed_unheld = false;
    // The output took the image (a rename, a name, a write in place) and the
    // ending signals were then let go, or were not held, before a line was
    // printed: a signal then would end a run that had done its work.
    bool told_unheld = false;

    std::shared_ptr<file> add(const std::string& path, const bytes& data, kind type = kind::regular);
    void add_folder(const std::string& path);
};

// The disk that the calls act on; cleared for each test.
disk& the_disk();
void reset();

// Whether the ending signals are held now.
bool signals_are_held();

}  // namespace fake

#endif
