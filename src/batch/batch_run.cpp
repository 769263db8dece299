#include "batch/batch_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

// Where an image's report stands.
enum stage : int {
    NOT_DONE,
    RENAMED,  // done and put in place: its folder is yet to be flushed
    READY,    // to be reported
};

// The images of the run, and what became of each.  Workers take the next
// image in turn; the main thread flushes the folders of the images renamed
// meanwhile, each folder once, and prints the reports in the order the
// images were found, as soon as every one before is ready.
struct run_state {
    std::vector<found_image> images;
    std::vector<image_report> reports;
    std::unique_ptr<std::atomic<int>[]> stages;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<unsigned> working{0};
    std::mutex lock;
    std::condition_variable changed;
};

void work(run_state& state, const job_settings& settings) {
    job_buffers buffers{obtain_image_buffer(), obtain_image_buffer()};
    folder_flushes left;
    leave_folder_flushes_to(&left);
    while (!stop_requested()) {
        const std::size_t index = state.next.fetch_add(1);
        if (index >= state.images.size()) break;
        left.left.clear();
        image_report& r = state.reports[index];
        r = run_image_job(state.images[index], settings, buffers);
        r.unflushed.swap(left.left);
        state.stages[index].store(r.unflushed.empty() ? READY : RENAMED);
        state.finished.fetch_add(1);
        state.changed.notify_one();
    }
    leave_folder_flushes_to(nullptr);
    state.working.fetch_sub(1);
    state.changed.notify_one();
}

// A folder as what it is: its identity where the system tells it, else its
// path.
using folder_key = std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, std::filesystem::path>;

folder_key key_of(const folder_flushes::entry& e) {
    const file_identity id = look_up(*e.kept, ".").identity;
    if (!id.known) return folder_key{false, 0, 0, 0, e.folder};
    return folder_key{true, id.device, id.file, id.file_high, {}};
}

// Flushes each folder that the images renamed so far (from `from` on) were
// put in, once, and makes them ready: reported as done, or as not written
// where the flush failed.
void flush_renamed(run_state& state, std::size_t from) {
    struct folder_flush {
        std::shared_ptr<output_folder> folder;  // held open since the rename
        std::filesystem::path name;             // one that was renamed into it
        std::vector<std::size_t> images;
    };
    // Each folder once, told by what it is, not by its path: the path may
    // lead to another folder since.
    std::map<folder_key, folder_flush> folders;
    for (std::size_t i = from; i < state.images.size(); ++i) {
        if (state.stages[i].load() != RENAMED) continue;
        for (const folder_flushes::entry& e : state.reports[i].unflushed) {
            folder_flush& f = folders[key_of(e)];
            f.folder = e.kept;
            f.name = e.name;
            if (f.images.empty() || f.images.back() != i) f.images.push_back(i);
        }
    }
    for (const auto& [key, f] : folders) {
        const bool flushed = flush_folder_outside_namings(*f.folder, f.name);
        for (const std::size_t i : f.images) {
            image_report& r = state.reports[i];
            if (!flushed) r = {image_outcome::problem, r.flush_failed, {}, {}};
            state.stages[i].store(READY);
        }
    }
}

struct tally {
    std::size_t converted = 0;
    std::size_t needs_none = 0;
    std::size_t problems = 0;
    std::size_t printed = 0;  // reports printed, in order

    void count(const image_report& r) {
        (r.outcome == image_outcome::converted    ? converted
         : r.outcome == image_outcome::needs_none ? needs_none
                                                  : problems) += 1;
    }
};

// Prints the reports of every image ready from the last printed on, in
// order; stops at the first not ready unless `all` (the run is over: what
// was never started is passed over).
void print_reports(const run_state& state, tally& t, progress_line& progress, bool all) {
    bool erased = false;
    for (; t.printed < state.images.size(); ++t.printed) {
        const bool ready = state.stages[t.printed].load() == READY;
        if (!ready && !all) break;
        if (!ready) continue;
        const image_report& r = state.reports[t.printed];
        t.count(r);
        if (r.line.empty()) continue;
        if (!erased) progress.erase();
        erased = true;
        print_message(r.line.c_str());
    }
    if (erased) std::fflush(stdout);
}

// Follows the workers until they end: the renamed images' folders flushed
// every tenth of a second, the reports printed as they are ready, the
// progress line redrawn.
void follow_workers(run_state& state, tally& t, progress_line& progress) {
    constexpr auto TICK = std::chrono::milliseconds(100);
    auto last_flush = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> held(state.lock);
    while (state.working.load() > 0) {
        state.changed.wait_for(held, TICK);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= TICK) {
            flush_renamed(state, t.printed);
            last_flush = now;
        }
        print_reports(state, t, progress, false);
        progress.update(state.finished.load(), state.images.size(), t.problems);
    }
}

unsigned worker_count(unsigned asked, std::size_t images) {
    unsigned count = asked != 0 ? asked : std::thread::hardware_concurrency();
    if (count == 0) count = 1;
    return static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(images, 1)));
}

void convert_all(run_state& state, const batch_options& options, tally& t) {
    const job_settings settings{options.dry_run, options.verbose, options.output_folder};
    progress_line progress(!options.quiet && standard_error_is_terminal());
    const unsigned count = worker_count(options.jobs, state.images.size());
    state.reports.resize(state.images.size());
    state.stages.reset(new std::atomic<int>[state.images.size()]);
    for (std::size_t i = 0; i < state.images.size(); ++i) state.stages[i].store(NOT_DONE);
    state.working.store(count);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < count; ++i) workers.emplace_back(work, std::ref(state), std::cref(settings));
    follow_workers(state, t, progress);
    for (std::thread& worker : workers) worker.join();
    flush_renamed(state, t.printed);
    print_reports(state, t, progress, true);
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
