#include "batch/collection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "files/console.h"
#include "files/file_system.h"

namespace fs = std::filesystem;

namespace {

// Names as the rest of the tool takes them: UTF-8 on every system.
std::string text_of(const fs::path& path) {
    return path.u8string();
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/' || folder.back() == fs::path::preferred_separator) return folder + name;
    return folder + static_cast<char>(fs::path::preferred_separator) + name;
}

struct walk {
    const std::string& skip;
    const std::function<bool()>& stop;
    std::vector<found_image>& images;
};

bool is_skipped(const walk& w, const fs::path& folder) {
    std::error_code error;
    return !w.skip.empty() && fs::equivalent(folder, path_from_argument(w.skip.c_str()), error);
}

void walk_folder(const walk& w, const found_image& folder);

// One entry of a folder: a folder of its own is walked, a regular file with
// an image's name is an image.  Links are passed over, to folders and to
// files alike: a link put in a folder must not lead the run to convert a
// file elsewhere.
void take_entry(const walk& w, const found_image& folder, const fs::directory_entry& entry) {
    const std::string name = text_of(entry.path().filename());
    const found_image found{joined(folder.name, name), joined(folder.relative, name)};
    std::error_code error;
    const fs::file_status own = entry.symlink_status(error);
    if (fs::is_directory(own)) {
        walk_folder(w, found);
        return;
    }
    if (fs::is_regular_file(own) && has_image_name(name)) w.images.push_back(found);
}

// A place below the output folder as a file system that ignores letter
// case sees it.
std::string place_key(const std::string& relative) {
    std::string key = relative;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c == '\\' ? '/' : static_cast<char>(std::tolower(c)); });
    return key;
}

void walk_folder(const walk& w, const found_image& folder) {
    if (w.stop()) return;
    const fs::path path = path_from_argument(folder.name.c_str());
    if (is_skipped(w, path)) return;
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
    if (error) {
        w.images.push_back({folder.name, folder.relative, true});
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) take_entry(w, folder, entry);
}

}  // namespace

bool has_image_name(const std::string& name) {
    static const char* const EXTENSIONS[] = {".d88", ".d77", ".88d", ".98d", ".1dd"};
    constexpr std::size_t LENGTH = 4;
    if (name.size() < LENGTH) return false;
    std::string end = name.substr(name.size() - LENGTH);
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(EXTENSIONS), std::end(EXTENSIONS), [&](const char* e) { return end == e; });
}

std::vector<found_image> find_images(const std::vector<std::string>& paths, const std::string& skip,
                                     const std::function<bool()>& stop) {
    std::vector<found_image> images;
    const walk w{skip, stop, images};
    for (const std::string& given : paths) {
        const fs::path path = path_from_argument(given.c_str());
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (fs::is_directory(status)) {
            walk_folder(w, {given, "", false});
        } else {
            // A file named on the command line, whatever its name or kind;
            // a name that leads nowhere is an image that cannot be opened.
            images.push_back({given, text_of(path.filename()), false});
        }
    }
    return images;
}

void settle_images(std::vector<found_image>& images, bool to_output_folder) {
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> files;
    std::set<std::string> places;
    std::vector<found_image> kept;
    for (found_image& image : images) {
        const file_identity id =
            image.unlisted ? file_identity{} : identify_path(path_from_argument(image.name.c_str()));
        if (id.known && !files.insert({id.device, id.file, id.file_high}).second) continue;
        if (to_output_folder && !image.unlisted) image.output_taken = !places.insert(place_key(image.relative)).second;
        kept.push_back(std::move(image));
    }
    images.swap(kept);
}
