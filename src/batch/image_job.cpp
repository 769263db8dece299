#include "batch/image_job.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "batch/verdict.h"
#include "files/console.h"
#include "files/image_file.h"
#include "files/run_control.h"
#include "files/signals.h"
#include "image/messages.h"

namespace fs = std::filesystem;

namespace {

// One of sidefold's lines, without its line feed: with `name` in the place
// of its %s, or, where `name` is empty, without the name at all (the line
// is about the image it follows).
std::string line_text(message which, const std::string& name = "") {
    std::string text = message_format(which);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t at = text.find("%s");
    if (at == std::string::npos) return text;
    if (!name.empty()) return text.replace(at, 2, name);
    std::size_t from = at;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == ':')) --from;
    return text.erase(from);
}

image_report report(image_outcome outcome, const found_image& found, const std::string& text) {
    image_report r;
    r.outcome = outcome;
    if (!text.empty()) r.line = found.name + ": " + text + "\n";
    return r;
}

image_report problem(const found_image& found, const std::string& text) {
    return report(image_outcome::problem, found, text);
}

std::string needs_none_text(const verdict& v) {
    char text[64];
    const char* const name = media_name(v.media);
    std::snprintf(text, sizeof text, "needs none (type is 0x%02x, %s)", static_cast<unsigned>(v.media),
                  name != nullptr ? name : "");
    return text;
}

// Makes the output folder as given (through links, as for sidefold's
// output), then, one name at a time, the folders of `below` inside it: a
// name there that is a link, or anything but a folder, is refused, so that
// the output never goes through a link someone left in the output tree.
bool make_folders_below(const fs::path& top, const fs::path& below) {
    std::error_code made;
    fs::create_directories(top, made);
    if (made) return false;
    fs::path at = top;
    for (const fs::path& name : below) {
        at /= name;
        std::error_code error;
        fs::file_status own = fs::symlink_status(at, error);
        if (!fs::exists(own)) {
            fs::create_directory(at, error);
            own = fs::symlink_status(at, error);
        }
        if (!fs::is_directory(own)) return false;
    }
    return true;
}

// Where the image goes: itself, or its place below the output folder, whose
// folders are made as needed.  `made` is false when they cannot be made, or
// when the place holds anything but a regular file: a link, a FIFO or a
// device there is not written through.
std::string output_name(const found_image& found, const job_settings& settings, bool& made) {
    made = true;
    if (settings.output_folder.empty()) return found.name;
    const fs::path top = path_from_argument(settings.output_folder.c_str());
    const fs::path relative = fs::u8path(found.relative);
    const fs::path path = top / relative;
    if (settings.dry_run || found.output_taken) return path.u8string();
    std::error_code error;
    const fs::file_status place = fs::symlink_status(path, error);
    made = make_folders_below(top, relative.parent_path()) && (!fs::exists(place) || fs::is_regular_file(place));
    return path.u8string();
}

// Saves the output, one thread at a time where the system needs that.  The
// ending signals that a save leaves held are let go at once: in a worker
// they only ask the run to stop, and the image saved is reported all the
// same.
save_status save_output(output_file& output, image_buffer& image, const input_image& loaded, bool prepare) {
    static std::mutex one_at_a_time;
    std::unique_lock<std::mutex> held(one_at_a_time, std::defer_lock);
    if (saves_one_at_a_time()) held.lock();
    const save_status status = prepare ? output.prepare(image, loaded) : output.save(image, loaded);
    release_ending_signals();
    return status;
}

// The verdict on an image in memory whose size fits: judged, then, unless
// the run only looks, saved.
image_report judge_and_save(const found_image& found, const job_settings& settings, job_buffers& buffers,
                            output_file* output, const input_image& loaded, const std::string& out_name, bool prepare) {
    const verdict v = judge_image(buffers.image, loaded.more_data, buffers.converted);
    if (v.kind == verdict_kind::problem) return problem(found, v.line);
    const bool converts = v.kind == verdict_kind::converts;
    if (settings.dry_run) {
        return converts ? report(image_outcome::converted, found, "would convert")
                        : report(image_outcome::needs_none, found, needs_none_text(v));
    }
    // In place, an image that needs none is left as it is; below the output
    // folder it is copied as it is.
    if (!converts && settings.output_folder.empty()) return report(image_outcome::needs_none, found, "");
    const std::string shown = settings.output_folder.empty() ? std::string() : out_name;
    switch (save_output(*output, converts ? buffers.converted : buffers.image, loaded, prepare)) {
        case save_status::cannot_open: return problem(found, line_text(message::cannot_open, shown));
        case save_status::cannot_write: {
            image_report failed = problem(found, line_text(message::cannot_write, shown));
            failed.try_again = prepare;
            return failed;
        }
        case save_status::saved: break;
    }
    image_report saved = converts ? report(image_outcome::converted, found, settings.verbose ? "converted" : "")
                                  : report(image_outcome::needs_none, found, "");
    saved.flush_failed = found.name + ": " + line_text(message::cannot_write, shown) + "\n";
    saved.open_failed = found.name + ": " + line_text(message::cannot_open, shown) + "\n";
    return saved;
}

}  // namespace

image_report run_image_job(const found_image& found, const job_settings& settings, job_buffers& buffers,
                           std::unique_ptr<output_file>* pending) {
    if (found.unlisted) return problem(found, line_text(message::cannot_open));
    if (!buffers.image.bytes || !buffers.converted.bytes) return problem(found, line_text(message::cannot_allocate));
    bool made = true;
    const std::string out_name = output_name(found, settings, made);
    // Two images never go to one place: the later is left alone.
    if (found.output_taken) return problem(found, line_text(message::cannot_open, out_name));
    std::FILE* const in = open_regular_input(found.name.c_str());
    if (in == nullptr) return problem(found, line_text(message::cannot_open));
    if (!made) {
        std::fclose(in);
        return problem(found, line_text(message::cannot_open, out_name));
    }
    // A run that only looks reads the file and nothing more; otherwise the
    // output may begin as a clone of the input, as with sidefold.
    std::unique_ptr<output_file> output;
    if (!settings.dry_run) output = std::make_unique<output_file>(out_name.c_str(), in);
    const input_image loaded = output ? output->read_input(in, buffers.image) : read_image(in, buffers.image);
    std::fclose(in);
    if (!loaded.read_ok) return problem(found, line_text(message::cannot_read));
    const image_size_status size = check_image_size(loaded.length, loaded.more_data);
    if (size != image_size_status::fits) return problem(found, line_text(size_message(size)));
    image_report r = judge_and_save(found, settings, buffers, output.get(), loaded, out_name, pending != nullptr);
    if (pending != nullptr && output && output->pending_file() != NO_HANDLE) {
        r.unflushed_bytes = output->is_clone() ? HEADER_SIZE * loaded.disks.size() : loaded.length;
        *pending = std::move(output);
    }
    return r;
}
