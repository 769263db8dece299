// Finding the images of a collection: the paths named on the command line,
// and the image files in the folders among them.
#ifndef SIDEFOLD_BATCH_COLLECTION_H
#define SIDEFOLD_BATCH_COLLECTION_H

#include <functional>
#include <string>
#include <vector>

struct found_image {
    std::string name;           // as it is opened and printed: the PATH given, then the names below it
    std::string relative;       // the names below the PATH ("a/b.d88"), or the file's own name
    bool unlisted = false;      // a folder that could not be read, or a PATH that names nothing
    bool output_taken = false;  // another image of the run goes to the same place below the output folder
};

// Whether a file found in a folder is taken for an image: its name ends in
// .d88, .d77, .88d, .98d or .1dd, in any case.
bool has_image_name(const std::string& name);

// Every image under `paths`, in the order given and, within a folder, in the
// order of the names.  A PATH that is a file is an image whatever its name;
// a folder is walked to the bottom, its links (to folders or files) passed
// over, and
// `skip` (the output folder, where there is one) left out.  `stop` is asked
// between folders.
std::vector<found_image> find_images(const std::vector<std::string>& paths, const std::string& skip,
                                     const std::function<bool()>& stop);

// Takes each file once, however many names led to it (a PATH given twice, a
// file and its folder), keeping its first; and, where the images go below an
// output folder, marks `output_taken` each image whose place there an
// earlier one has, names that differ only in letter case counting as one
// (many file systems do not tell them apart).
void settle_images(std::vector<found_image>& images, bool to_output_folder);

#endif
