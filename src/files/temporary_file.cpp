#include "files/temporary_file.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

#include "files/signals.h"

namespace {

constexpr int MAX_ATTEMPTS = 100;

// A short hidden name that no other run is using; only a clash of 64
// random bits makes it another's.  Each name is drawn afresh from the
// system's entropy, so that no name tells the next.  The source is made
// once per thread: making one costs far more than drawing from it (tens of
// microseconds in a virtual machine, where its processor checks trap).
std::filesystem::path next_hidden_name() {
    thread_local std::random_device entropy;
    const std::uint64_t bits = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    char name[32];
    std::snprintf(name, sizeof name, ".sidefold-%016llx.tmp", static_cast<unsigned long long>(bits));
    return name;
}

thread_local folder_flushes* left_flushes = nullptr;

// Flushes and namings in progress: either kind runs alongside its own kind
// only, and a naming that waits goes first.
class naming_gate {
public:
    void begin_flush() {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [this] { return namings_ == 0 && namings_waiting_ == 0; });
        ++flushes_;
    }
    void end_flush() {
        const std::lock_guard<std::mutex> held(lock_);
        --flushes_;
        changed_.notify_all();
    }
    void begin_naming() {
        std::unique_lock<std::mutex> held(lock_);
        ++namings_waiting_;
        changed_.wait(held, [this] { return flushes_ == 0; });
        --namings_waiting_;
        ++namings_;
    }
    void end_naming() {
        const std::lock_guard<std::mutex> held(lock_);
        --namings_;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int flushes_ = 0;
    int namings_ = 0;
    int namings_waiting_ = 0;
};

naming_gate& gate() {
    static naming_gate the_gate;
    return the_gate;
}

}  // namespace

void leave_folder_flushes_to(folder_flushes* record) {
    left_flushes = record;
}

bool flush_outside_namings(native_handle file) {
    gate().begin_flush();
    const bool flushed = flush_file(file);
    gate().end_flush();
    return flushed;
}

bool flush_folder_outside_namings(const output_folder& folder, const std::filesystem::path& name) {
    gate().begin_flush();
    const bool flushed = flush_folder(folder, name);
    gate().end_flush();
    return flushed;
}

io_status temporary_file::make(const output_folder& folder, file_use use) {
    discard();
    folder_ = &folder;
    const io_status unnamed = create_unnamed_file(folder, use, file_);
    private_ = use == file_use::replacement;
    if (unnamed == io_status::ok) confirm_ = flush_needs_confirmation(file_);
    if (unnamed != io_status::failed) return unnamed;
    io_status status = io_status::failed;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::filesystem::path name = next_hidden_name();
        // Held before the file exists: a signal may come the moment it does.
        signal_slot_ = remove_if_interrupted(folder, name);
        status = create_new_file(folder, name, file_);
        if (status == io_status::ok) {
            name_ = name;
            private_ = true;
            confirm_ = flush_needs_confirmation(file_);
            return status;
        }
        keep_if_interrupted(signal_slot_);
        signal_slot_ = -1;
        if (status != io_status::exists) break;
    }
    return status;
}

io_status temporary_file::give_name() {
    io_status status = io_status::failed;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::filesystem::path name = next_hidden_name();
        status = name_file(*folder_, file_, name);
        if (status == io_status::ok) {
            name_ = name;
            return status;
        }
        if (status != io_status::exists) break;
    }
    return status;
}

io_status temporary_file::commit(const std::filesystem::path& target, const entry_info& replaced) {
    if (!is_open()) return io_status::failed;
    // The ending signals are held from the rename on: a file without a name
    // gets one only now, so that an interrupted run leaves no name behind,
    // and a replacement, once made, is flushed and told.  (Until its rename,
    // a file named from its making is removed by a signal instead.)  They
    // stay held where the file took the target's place: the caller lets
    // them go once it has said so.
    hold_ending_signals();
    const bool unnamed = name_.empty();
    const native_handle kept = confirm_ ? keep_for_confirmation(file_) : NO_HANDLE;
    io_status status = unnamed ? place_unnamed(target, replaced) : rename_over(target, replaced);
    // The folder is flushed, so that the new name is durable too, and where
    // that alone may not tell a loss, the file once more.  In a run over
    // many images both are left to the caller, noted with handles on the
    // folder and the file.
    const bool left = status == io_status::ok && left_flushes != nullptr && leave_folder_flush(target, kept);
    if (!left) {
        bool durable = status == io_status::ok && flush_folder_outside_namings(*folder_, target);
        durable = confirm_durable(kept) && durable;
        if (status == io_status::ok && !durable) status = io_status::failed;
    }
    if (status != io_status::ok) release_ending_signals();
    return status;
}

bool temporary_file::leave_folder_flush(const std::filesystem::path& target, native_handle confirm) {
    const std::shared_ptr<output_folder> kept(new output_folder, [](output_folder* folder) {
        close_folder(*folder);
        delete folder;
    });
    if (!keep_folder(*folder_, *kept)) return false;
    left_flushes->left.push_back({folder_->path, target, kept, confirm});
    return true;
}

io_status temporary_file::place_unnamed(const std::filesystem::path& target, const entry_info& replaced) {
    io_status status = io_status::exists;
    // Where nothing has the target's name, the file takes it at once: there
    // is nothing to rename over.
    if (replaced.kind == entry_kind::absent) status = link_as(target);
    if (status != io_status::exists) return status;
    // Otherwise, or where the name was taken meanwhile (by another run's
    // image, say), it is named and renamed over the target, with no flush
    // of another thread in between.
    gate().begin_naming();
    status = give_name();
    if (status == io_status::ok) {
        status = rename_over(target, replaced);
    } else if (status != io_status::denied) {
        discard();
    }
    gate().end_naming();
    // A refused rename leaves the named file to be read back: from now on a
    // signal removes it.
    if (status == io_status::denied && !name_.empty()) signal_slot_ = remove_if_interrupted(*folder_, name_);
    return status;
}

io_status temporary_file::link_as(const std::filesystem::path& target) {
    io_status status = name_file(*folder_, file_, target);
    if (status != io_status::ok) {
        if (status != io_status::exists && status != io_status::denied) discard();
        return status;
    }
    // The file had no name before this one, so a delayed failure reported
    // by the close takes the name away again, while it is still this file's
    // (another run's image may have been renamed onto it since; one renamed
    // in between the look and the removal is not told apart, as the system
    // removes no name only while it is a given file).
    const file_identity linked = look_up_open(file_).identity;
    const bool closed = close_file(file_);
    file_ = NO_HANDLE;
    if (!closed) {
        if (same_file(look_up_entry(*folder_, target).identity, linked)) remove_file(*folder_, target);
        status = io_status::failed;
    }
    discard();
    return status;
}

io_status temporary_file::rename_over(const std::filesystem::path& target, const entry_info& replaced) {
    // Closed before the rename, whatever the close reports (the handle is
    // gone either way): a delayed failure leaves the target as it was.
    const bool closed = close_file(file_);
    file_ = NO_HANDLE;
    io_status status = closed ? replace_file(*folder_, name_, target, replaced) : io_status::failed;
    if (status == io_status::ok) {
        keep_if_interrupted(signal_slot_);
        signal_slot_ = -1;
        name_.clear();
    } else if (status != io_status::denied) {
        discard();
    }
    return status;
}

void temporary_file::discard() {
    if (file_ != NO_HANDLE) close_file(file_);
    file_ = NO_HANDLE;
    if (!name_.empty()) remove_file(*folder_, name_);
    name_.clear();
    keep_if_interrupted(signal_slot_);
    signal_slot_ = -1;
    private_ = false;
    confirm_ = false;
}

bool temporary_file::read_back(std::uint64_t offset, std::uint8_t* bytes, std::size_t length) {
    native_handle file = file_;
    if (file == NO_HANDLE &&
        (name_.empty() || open_for_writing(*folder_, name_, write_access::exclusive, file) != io_status::ok)) {
        return false;
    }
    std::size_t got = 0;
    const bool read = read_up_to(file, offset, bytes, length, got) && got == length;
    if (file != file_) close_file(file);
    return read;
}
