#include "batch/batch_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batch/collection.h"
#include "batch/image_job.h"
#include "batch/options.h"
#include "batch/progress.h"
#include "files/console.h"
#include "files/file_system.h"
#include "files/image_file.h"
#include "files/run_control.h"
#include "files/signals.h"
#include "files/temporary_file.h"

#ifndef SIDEFOLD_VERSION
#define SIDEFOLD_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_ALL_WELL = 0;
constexpr int EXIT_PROBLEMS = 1;
constexpr int EXIT_USAGE = 2;

// The images are taken in chunks, so that the files held open, the data
// written and the room the chunk's files take before they replace the old
// ones stay bounded however large the tree: at most CHUNK_IMAGES images,
// fewer where the process may hold fewer files open (FILES_PER_IMAGE each,
// at most), and no more once CHUNK_BYTES are written.  Each chunk in
// phases: every image judged and written into a temporary file without a
// name, by the workers at once, and each file flushed meanwhile, from up to
// FLUSH_THREADS threads (the journal commits their flushes together, and
// the fewer the chunks, the fewer the commits: on btrfs a chunk of 1,000
// images flushed in a fifth of the time of four chunks of 256); then each
// put in its place; then each folder that took one flushed once; then the
// chunk's reports printed, in the order the images were found.  A power cut before an image's rename
// leaves nothing of its file; after it, its file is already durable.
constexpr std::size_t CHUNK_IMAGES = 1024;
constexpr std::size_t CHUNK_BYTES = std::size_t{128} << 20;
constexpr unsigned long FILES_PER_IMAGE = 4;
constexpr unsigned long FILES_SPARED = 64;  // for the run itself and each worker's image
constexpr unsigned FLUSH_THREADS = 64;

std::size_t chunk_images(unsigned workers) {
    const unsigned long limit = open_file_limit();
    if (limit == 0) return CHUNK_IMAGES;
    const unsigned long spared = FILES_SPARED + FILES_PER_IMAGE * workers;
    const unsigned long room = limit > spared ? (limit - spared) / FILES_PER_IMAGE : 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(CHUNK_IMAGES, room));
}

// The images of the run, and what became of each.
struct run_state {
    std::vector<found_image> images;
    std::vector<image_report> reports;
    std::vector<char> ready;                            // reports[i] is to be printed
    std::vector<std::unique_ptr<output_file>> pending;  // the chunk's files yet to flush, by place in it
    std::atomic<std::size_t> finished{0};               // images judged and written so far
};

// Runs `task(i, thread)` for every i below `count`, from `threads` threads
// that each take the next i in turn, until `stop` says so; meanwhile the
// calling thread calls `tick` every tenth of a second.
template <typename Task, typename Stop, typename Tick>
std::size_t in_threads(std::size_t count, unsigned threads, Task task, Stop stop, Tick tick) {
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> working{0};
    std::mutex lock;
    std::condition_variable changed;
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    if (n == 0) return 0;
    const auto take_in_turn = [&](unsigned t) {
        for (std::size_t i; !stop() && (i = next.fetch_add(1)) < count;) task(i, t);
    };
    working.store(n);
    std::vector<std::thread> pool;
    // Where the system gives fewer threads (a limit on processes or on
    // memory), the run goes on with those it gave, or in this thread alone.
    try {
        pool.reserve(n);
        for (unsigned t = 0; t < n; ++t) {
            pool.emplace_back([&, t] {
                take_in_turn(t);
                const std::lock_guard<std::mutex> held(lock);
                working.fetch_sub(1);
                changed.notify_one();
            });
        }
    } catch (const std::exception&) {
        const std::lock_guard<std::mutex> held(lock);
        working.fetch_sub(n - static_cast<unsigned>(pool.size()));
    }
    if (pool.empty()) take_in_turn(0);
    {
        std::unique_lock<std::mutex> held(lock);
        while (working.load() > 0) {
            changed.wait_for(held, std::chrono::milliseconds(100));
            tick();
        }
    }
    for (std::thread& t : pool) t.join();
    // Every i taken was done: those taken are the first ones.
    return std::min(next.load(), count);
}

// A folder as what it is: its identity where the system tells it, else its
// path.
using folder_key = std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, std::filesystem::path>;

folder_key key_of(const folder_flushes::entry& e) {
    const file_identity id = look_up(*e.kept, ".").identity;
    if (!id.known) return folder_key{false, 0, 0, 0, e.folder};
    return folder_key{true, id.device, id.file, id.file_high, {}};
}

// Flushes each folder that the chunk's images were put in, once, told by
// what the folder is, not by its path (which may lead to another folder
// since), from many threads at once; then, where the file system asks for
// it, one file put in that folder once more.  An image whose folder's
// flush, or that file's, failed is reported as not written.
void flush_folders(run_state& state, std::size_t first, std::size_t end) {
    struct folder_flush {
        std::shared_ptr<output_folder> folder;                      // held open since the rename
        std::filesystem::path name;                                 // one that was renamed into it
        std::vector<std::pair<std::size_t, native_handle>> images;  // each with its file, one to confirm
        std::vector<std::size_t> failed;
    };
    std::map<folder_key, folder_flush> by_key;
    for (std::size_t i = first; i < end; ++i) {
        for (folder_flushes::entry& e : state.reports[i].unflushed) {
            folder_flush& f = by_key[key_of(e)];
            f.folder = e.kept;
            f.name = e.name;
            f.images.emplace_back(i, e.confirm);
            e.confirm = NO_HANDLE;
        }
    }
    std::vector<folder_flush*> folders;
    folders.reserve(by_key.size());
    for (auto& [key, f] : by_key) folders.push_back(&f);
    // Where a file system may report a folder flushed though it has shut
    // down and lost the renames (XFS), a file flushed after the folder tells
    // whether it had: a shut-down file system fails every flush from then
    // on, so one file for each folder tells it for all the files renamed
    // into it before.  (Each file itself was flushed before its rename.)
    const auto flush_one = [&](std::size_t k, unsigned) {
        folder_flush& f = *folders[k];
        bool flushed = flush_folder_outside_namings(*f.folder, f.name);
        bool confirmed = false;
        for (auto image = f.images.rbegin(); image != f.images.rend(); ++image) {
            if (image->second == NO_HANDLE) continue;
            if (confirmed) {
                close_file(image->second);
            } else {
                flushed = confirm_durable(image->second) && flushed;
                confirmed = true;
            }
        }
        if (!flushed) {
            for (const auto& image : f.images) f.failed.push_back(image.first);
        }
    };
    in_threads(
        folders.size(), FLUSH_THREADS, flush_one, [] { return false; }, [] {});
    for (const folder_flush* f : folders) {
        for (const std::size_t i : f->failed) {
            image_report& r = state.reports[i];
            r = {image_outcome::problem, r.flush_failed, {}, {}, {}};
        }
    }
    for (std::size_t i = first; i < end; ++i) state.reports[i].unflushed.clear();
}

struct tally {
    std::size_t converted = 0;
    std::size_t needs_none = 0;
    std::size_t problems = 0;
    std::size_t printed = 0;  // reports looked at, in order

    void count(const image_report& r) {
        (r.outcome == image_outcome::converted    ? converted
         : r.outcome == image_outcome::needs_none ? needs_none
                                                  : problems) += 1;
    }
};

// Prints the reports of the images up to `end` that are ready, in order;
// those never started (the run was stopped) are passed over.
void print_reports(const run_state& state, tally& t, progress_line& progress, std::size_t end) {
    bool erased = false;
    for (; t.printed < end; ++t.printed) {
        if (state.ready[t.printed] == 0) continue;
        const image_report& r = state.reports[t.printed];
        t.count(r);
        if (r.line.empty()) continue;
        if (!erased) progress.erase();
        erased = true;
        print_message(r.line.c_str());
    }
    if (erased) std::fflush(stdout);
}

unsigned worker_count(unsigned asked, std::size_t images) {
    unsigned count = asked != 0 ? asked : std::thread::hardware_concurrency();
    if (count == 0) count = 1;
    return static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(images, 1)));
}

// Flushes files as the workers leave them, first come first flushed, from
// up to FLUSH_THREADS threads, while the workers go on writing the others:
// a flush waits on the journal, writing does not, so the one hides behind
// the other.  Where no thread can be made, `finish` flushes them in the
// calling thread.
class flusher {
public:
    // For at most `most` files: no more threads than files.
    flusher(std::function<void(std::size_t)> flush, std::size_t most) : flush_(std::move(flush)) {
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(FLUSH_THREADS, most));
        try {
            pool_.reserve(threads);
            for (unsigned t = 0; t < threads; ++t) pool_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
            // those made so far do the flushing
        }
    }
    flusher(const flusher&) = delete;
    flusher& operator=(const flusher&) = delete;
    ~flusher() { finish(); }

    void add(std::size_t k) {
        {
            const std::lock_guard<std::mutex> held(lock_);
            waiting_.push_back(k);
        }
        more_.notify_one();
    }

    // Returns once every file added is flushed.
    void finish() {
        {
            const std::lock_guard<std::mutex> held(lock_);
            closed_ = true;
        }
        more_.notify_all();
        for (std::thread& t : pool_) t.join();
        pool_.clear();
        for (; taken_ < waiting_.size(); ++taken_) flush_(waiting_[taken_]);
    }

private:
    void work() {
        for (;;) {
            std::unique_lock<std::mutex> held(lock_);
            more_.wait(held, [this] { return closed_ || taken_ < waiting_.size(); });
            if (taken_ == waiting_.size()) return;
            const std::size_t k = waiting_[taken_++];
            held.unlock();
            flush_(k);
        }
    }

    std::function<void(std::size_t)> flush_;
    std::mutex lock_;
    std::condition_variable more_;
    std::vector<std::size_t> waiting_;  // in the order they were added
    std::size_t taken_ = 0;             // those before it are flushed, or being flushed
    bool closed_ = false;
    std::vector<std::thread> pool_;
};

// One chunk of images on its way through the phases: the images from
// `first` on.
struct chunk_run {
    run_state& state;
    const job_settings& settings;
    std::vector<job_buffers>& buffers;
    const std::function<void()>& tick;
    std::size_t first;

    unsigned workers() const { return static_cast<unsigned>(buffers.size()); }
    image_report& report(std::size_t k) { return state.reports[first + k]; }

    // Judges and writes the images up to `last` at most, from the workers at
    // once, until the chunk is full or the run is asked to stop, and
    // flushes each file left unflushed meanwhile; returns, once all are
    // flushed, where the chunk ends.  A file left unflushed stays in
    // state.pending; anything else is done but for its folder's flush.
    std::size_t write_and_flush(std::size_t last) {
        state.pending.clear();
        state.pending.resize(last - first);
        std::atomic<std::size_t> unflushed{0};
        std::atomic<bool> failed{false};
        flusher flushes([this](std::size_t k) { flush_one(k); }, settings.dry_run ? 0 : last - first);
        const auto full = [&] { return stop_requested() || failed.load() || unflushed.load() >= CHUNK_BYTES; };
        const auto write_one = [&](std::size_t k, unsigned t) {
            folder_flushes left;
            leave_folder_flushes_to(&left);
            image_report& r = report(k);
            r = run_image_job(state.images[first + k], settings, buffers[t],
                              settings.dry_run ? nullptr : &state.pending[k]);
            r.unflushed.swap(left.left);
            leave_folder_flushes_to(nullptr);
            unflushed.fetch_add(r.unflushed_bytes);
            if (r.try_again) failed.store(true);
            state.ready[first + k] = 1;
            state.finished.fetch_add(1);
            if (state.pending[k]) flushes.add(k);
        };
        const std::size_t end = first + in_threads(last - first, workers(), write_one, full, tick);
        flushes.finish();
        return end;
    }

    // Flushes a file left unflushed.  One that fails goes, never named, and
    // its image is not written.  After a stop it is left for drop_pending.
    void flush_one(std::size_t k) {
        std::unique_ptr<output_file>& output = state.pending[k];
        if (stop_requested() || flush_outside_namings(output->pending_file())) return;
        output.reset();
        report(k) = {image_outcome::problem, report(k).flush_failed, {}, {}, {}};
    }

    // Puts each flushed file in its place, noting its folder for the flush:
    // one thread takes them all, a folder's files one after another.  Names
    // given from many threads at once wait on each other in the file
    // system (on btrfs, a thread for each folder took half as long again).
    void place_files(std::size_t count) {
        std::map<std::filesystem::path, std::vector<std::size_t>> by_folder;
        for (std::size_t k = 0; k < count; ++k) {
            if (state.pending[k]) by_folder[state.pending[k]->pending_folder()].push_back(k);
        }
        std::vector<std::size_t> in_order;
        in_order.reserve(count);
        for (const auto& [folder, images] : by_folder) in_order.insert(in_order.end(), images.begin(), images.end());
        const auto place = [&](std::size_t i, unsigned t) { place_one(in_order[i], t); };
        in_threads(in_order.size(), 1, place, never, tick);
    }

    void place_one(std::size_t k, unsigned t) {
        std::unique_ptr<output_file>& output = state.pending[k];
        folder_flushes left;
        leave_folder_flushes_to(&left);
        const std::optional<save_status> placed = output->finish();
        release_ending_signals();
        output.reset();
        image_report& r = report(k);
        if (!placed) {
            // The folder refused the rename, or the image changed: it is
            // saved again, the ordinary way.
            r = run_image_job(state.images[first + k], settings, buffers[t]);
        } else if (*placed != save_status::saved) {
            r = {image_outcome::problem,
                 *placed == save_status::cannot_open ? r.open_failed : r.flush_failed,
                 {},
                 {},
                 {}};
        }
        r.unflushed.swap(left.left);
        leave_folder_flushes_to(nullptr);
    }

    // Tries once more each image that could not be written while the others
    // waited, now that they are in place: one at a time, each made durable
    // with its folder, as sidefold saves one.  On a disk nearly full, the
    // chunk ends at the first such image, and the files put in place give
    // back the room of those they replaced.
    // After a stop they are left as they were, unreported.
    void try_again(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!report(k).try_again) continue;
            if (stop_requested()) {
                state.ready[first + k] = 0;
            } else {
                report(k) = run_image_job(state.images[first + k], settings, buffers[0]);
            }
        }
    }

    // Where the run was asked to stop before the files were put in place,
    // they go, never named, and their images are left as they were.
    void drop_pending(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!state.pending[k]) continue;
            state.pending[k].reset();
            state.ready[first + k] = 0;
        }
    }

    static bool never() { return false; }
};

// One chunk, from image `first` up to `last` at most, through every phase;
// returns where it ended.  A stop takes effect at once: the images whose
// files are not yet in place are left as they were, and only those already
// done are reported (once their folders are flushed).
std::size_t convert_chunk(chunk_run chunk, std::size_t last) {
    const std::size_t end = chunk.write_and_flush(last);
    if (!stop_requested()) chunk.place_files(end - chunk.first);
    chunk.drop_pending(end - chunk.first);
    flush_folders(chunk.state, chunk.first, end);
    chunk.try_again(end - chunk.first);
    return end;
}

void convert_all(run_state& state, const batch_options& options, tally& t) {
    const job_settings settings{options.dry_run, options.verbose, options.output_folder};
    progress_line progress(!options.quiet && standard_error_is_terminal());
    const std::size_t count = state.images.size();
    state.reports.resize(count);
    state.ready.assign(count, 0);
    std::vector<job_buffers> buffers(worker_count(options.jobs, count));
    // Each worker fills its buffers again and again: a huge page would save
    // page faults once and cost clearing 2 MiB for a clone's header alone.
    for (job_buffers& b : buffers) b = {obtain_image_buffer(HEADER_SIZE), obtain_image_buffer(HEADER_SIZE)};
    const std::function<void()> tick = [&] { progress.update(state.finished.load(), count, t.problems); };
    const std::size_t chunk = chunk_images(static_cast<unsigned>(buffers.size()));
    for (std::size_t first = 0; first < count && !stop_requested();) {
        first = convert_chunk({state, settings, buffers, tick, first}, std::min(count, first + chunk));
        print_reports(state, t, progress, first);
        tick();
    }
    progress.erase();
}

void print_summary(const tally& t, const run_state& state, bool dry_run) {
    const std::size_t done = t.converted + t.needs_none + t.problems;
    char line[160];
    std::snprintf(
        line, sizeof line,
        dry_run ? "%zu would convert, %zu need none, %zu problems" : "%zu converted, %zu need none, %zu problems",
        t.converted, t.needs_none, t.problems);
    std::string text = line;
    if (stop_requested()) {
        std::snprintf(line, sizeof line, "; stopped after %zu of %zu images", done, state.images.size());
        text += line;
    }
    print_message((text + "\n").c_str());
    std::fflush(stdout);
}

// The PATH that the output folder is, or holds, if any: a run that took
// it would skip its own output folder, and with it what it was given.
// Told by what the folders are, through links, where they exist.
const std::string* path_inside_output(const batch_options& options) {
    if (options.output_folder.empty()) return nullptr;
    const file_identity out = identify_path(path_from_argument(options.output_folder.c_str()));
    if (!out.known) return nullptr;
    for (const std::string& given : options.paths) {
        std::error_code error;
        std::filesystem::path at = std::filesystem::weakly_canonical(path_from_argument(given.c_str()), error);
        if (error) continue;
        for (;; at = at.parent_path()) {
            if (same_file(identify_path(at), out)) return &given;
            if (at == at.parent_path()) break;
        }
    }
    return nullptr;
}

int usage_error(const std::string& why) {
    std::fputs(why.c_str(), stderr);
    std::fputs(usage_text(), stderr);
    return EXIT_USAGE;
}

}  // namespace

int run_sidefold_all(int argc, char** argv) {
    ignore_write_signals();
    batch_options options;
    switch (parse_options(argc, argv, options)) {
        case parse_result::help:
            print_message((std::string(usage_text()) + "\n" + help_text()).c_str());
            return EXIT_ALL_WELL;
        case parse_result::version: print_message("sidefold-all " SIDEFOLD_VERSION "\n"); return EXIT_ALL_WELL;
        case parse_result::usage_error: return usage_error(options.usage_problem);
        case parse_result::run: break;
    }
    if (const std::string* inside = path_inside_output(options)) {
        return usage_error("sidefold-all: the output folder is or holds " + *inside + "\n");
    }
    begin_stop_watch();
    run_state state;
    state.images = find_images(options.paths, options.output_folder, stop_requested);
    settle_images(state.images, !options.output_folder.empty());
    tally t;
    if (!stop_requested()) convert_all(state, options, t);
    end_stop_watch();
    print_summary(t, state, options.dry_run);
    // Every line is the run's account of what it did: one lost is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("sidefold-all: cannot write standard output\n", stderr);
        end_as_stopped();
        return EXIT_PROBLEMS;
    }
    end_as_stopped();
    return t.problems > 0 ? EXIT_PROBLEMS : EXIT_ALL_WELL;
}
