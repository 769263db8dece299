/*
 * Runs file, console and signal calls against one shared in-memory disk and logs many of them, so
 * that a test can set faults first and inspect the outcome afterwards. Handles and input streams
 * lead through maps to shared `file` objects, which live on while a name, handle or stream refers
 * to them. Writes and renames change the present view; flush_file then makes a file's data durable
 * and flush_folder its name. A few flags follow the held signals, the guarded temporary names and
 * the moment the output is in place, to record orders of calls that an interruption would spoil.
 * This state is global, so reset must run between tests.
 */
#include "files/fake_file_system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "files/console.h"
#include "files/file_system.h"
#include "files/signals.h"

namespace fs = std::filesystem;

namespace fake {

namespace {

disk current;
// Starts at 1 because look_up gives id 0 to the folder itself.
std::uint64_t next_id = 1;

// What a handle holds: a file, or a folder by its path.
struct opened {
    // Null when the handle is for a folder, which is how file_of tells the two apart.
    std::shared_ptr<file> target;
    std::string folder;
};
std::map<native_handle, opened> handles;
// Numbers are not reused, so a closed handle finds nothing instead of reaching a newer file.
native_handle next_handle = 100;
std::map<std::FILE*, std::shared_ptr<file>> inputs;

// What a signal would find: whether the ending signals are held, and the
// names set to be removed by one.
bool signals_held = false;
bool made_unnamed = false;
bool committed = false;  // the output has taken the image
bool told = false;       // a line was printed since
// Slot number to full path, in the form join gives, so that it compares equal to a key of `now`.
std::map<int, std::string> guarded;
int next_slot = 0;

// Every temporary name that stands now is held by one or the other.
void check_guarded() {
    // Runs at the start of a call and so judges what the calls before it left behind. A temporary
    // name may stand unguarded between two calls without being noted, as long as it is gone or
    // guarded by the next check.
    for (const auto& entry : current.now) {
        if (entry.first.find(".sidefold-") == std::string::npos || signals_held) continue;
        bool named = false;
        for (const auto& slot : guarded) named = named || entry.first == slot.second;
        if (!named) current.unguarded.insert(entry.first);
    }
}

// A call that was told to fail or to be refused is logged as such.
bool fails(const char* call) {
    check_guarded();
    current.calls.emplace_back(call);
    return current.fault.failing.count(call) != 0;
}

// Only looks in the set: it neither logs the call nor checks the guarded names. A function that
// returns on it before reaching fails leaves no trace in `calls` unless it adds one itself.
bool refused(const char* call) {
    return current.fault.denied.count(call) != 0;
}

// Paths are compared as text, so each key must take this one form: "./box/../out.d88" gives
// "out.d88", "box/" gives "box", and "." gives the empty string, which stands for the base folder.
std::string normal(const fs::path& path) {
    std::string p = path.lexically_normal().generic_string();
    if (p == "." || p == "./") return "";
    if (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

std::string join(const output_folder& folder, const fs::path& name) {
    const std::string base = normal(folder.path);
    return base.empty() ? normal(name) : base + "/" + normal(name);
}

std::shared_ptr<file> entry(const std::string& path) {
    const auto found = current.now.find(path);
    return found == current.now.end() ? nullptr : found->second;
}

// The entry a path leads to, links followed.
std::shared_ptr<file> followed(std::string path) {
    // A target is read from the folder of its link: "box/a" pointing to "../out.d88" leads to
    // "out.d88". The bound ends a loop of links, which then gives null just as a dangling link
    // does. Only the last part of the path is followed, not links among its folders.
    for (int hop = 0; hop < 40; ++hop) {
        std::shared_ptr<file> f = entry(path);
        if (f == nullptr || f->type != kind::link) return f;
        const std::string parent = normal(fs::path(path).parent_path());
        path = normal(fs::path(parent) / f->link_target);
    }
    return nullptr;
}

entry_info info_of(const std::shared_ptr<file>& f) {
    entry_info info;
    if (f == nullptr) return info;
    switch (f->type) {
        case kind::regular: info.kind = entry_kind::regular; break;
        case kind::device: info.kind = entry_kind::device; break;
        default: info.kind = entry_kind::other; break;
    }
    info.identity = {1, f->id, true};
    info.size = f->data.size();
    info.attributes = f->bits;
    info.owner = f->owner;
    info.links = 0;
    // Counted from the names that stand now: a file made without a name has 0 links, and 1 once
    // name_file has given it one.
    for (const auto& [path, e] : current.now) info.links += e == f ? 1 : 0;
    return info;
}

native_handle hold(std::shared_ptr<file> f, std::string folder = {}) {
    const native_handle handle = next_handle++;
    handles[handle] = {std::move(f), std::move(folder)};
    return handle;
}

std::shared_ptr<file> file_of(native_handle handle) {
    const auto found = handles.find(handle);
    return found == handles.end() ? nullptr : found->second.target;
}

// The file is in no view yet and its durable data is empty. It stays private, 0600, until a later
// call gives it other bits.
std::shared_ptr<file> made() {
    auto f = std::make_shared<file>();
    f->id = next_id++;
    f->bits = 0600;
    return f;
}

}  // namespace

// The file counts as long since flushed, both in data and in name. On a path already taken it is a
// new file with a new id; handles on the former one keep that one.
std::shared_ptr<file> disk::add(const std::string& path, const bytes& data, kind type) {
    auto f = std::make_shared<file>();
    f->type = type;
    f->data = data;
    f->durable = data;
    f->id = next_id++;
    now[path] = f;
    durable[path] = f;
    return f;
}

void disk::add_folder(const std::string& path) {
    add(path, {}, kind::folder);
}

disk& the_disk() {
    return current;
}

bool signals_are_held() {
    return signals_held;
}

// The counters for ids, handles and slots run on, so a number kept from an earlier test does not
// match a new one. The faults go with the disk.
void reset() {
    current = disk();
    handles.clear();
    signals_held = false;
    made_unnamed = false;
    committed = false;
    told = false;
    guarded.clear();
    // The run closes its input itself.
    inputs.clear();
}

}  // namespace fake

using namespace fake;

fs::path path_from_argument(const char* name) {
    return fs::path(name);
}

void print_message(const char* text) {
    if (committed && !signals_held) current.told_unheld = true;
    told = true;
    current.printed += text;
}

std::FILE* open_input(const char* name) {
    const std::shared_ptr<file> f = followed(normal(name));
    if (fails("open_input") || f == nullptr || f->type != kind::regular) return nullptr;
    // The caller needs a real stream, so it reads a copy: later writes to the file in memory do
    // not show in it. `inputs` remembers which file the copy came from, for identify_open_file and
    // clone_from.
    std::FILE* in = std::tmpfile();
    if (in == nullptr) return nullptr;
    std::fwrite(f->data.data(), 1, f->data.size(), in);
    std::rewind(in);
    inputs[in] = f;
    return in;
}

bool read_link(const fs::path& path, bool& is_link, fs::path& target) {
    const std::shared_ptr<file> f = entry(normal(path));
    is_link = f != nullptr && f->type == kind::link;
    if (is_link) target = f->link_target;
    return !fails("read_link");
}

// Shares the name "read_link" with the function above, so one fault makes both fail. A failure
// answers false, while a name that does not exist answers true.
bool is_no_link(const output_folder& folder, const fs::path& name) {
    const std::shared_ptr<file> f = entry(join(folder, name));
    return !fails("read_link") && (f == nullptr || f->type != kind::link);
}

file_identity identify_open_file(std::FILE* in) {
    const auto found = inputs.find(in);
    // The leading 1 matches the one info_of gives, so an input and an output entry compare equal
    // when they are the same file.
    return found == inputs.end() ? file_identity{} : file_identity{1, found->second->id, true};
}

bool open_folder(const fs::path& path, output_folder& folder) {
    folder.path = path;
    const std::string p = normal(path);
    // The base folder has no entry of its own on the disk and is accepted without a look-up.
    const std::shared_ptr<file> f = p.empty() ? nullptr : followed(p);
    if (!p.empty() && (f == nullptr || f->type != kind::folder)) return false;
    folder.handle = hold(nullptr, p);
    return true;
}

void close_folder(output_folder& folder) {
    handles.erase(folder.handle);
    folder.handle = NO_HANDLE;
}

bool keep_folder(const output_folder& folder, output_folder& kept) {
    kept.path = folder.path;
    // A second handle of its own, so that closing either folder leaves the other usable. The
    // folder given must still be open.
    kept.handle = hold(nullptr, handles[folder.handle].folder);
    return true;
}

bool folder_refuses_renames(const output_folder& /*folder*/) {
    return fails("folder_refuses_renames");
}

entry_info look_up(const output_folder& folder, const fs::path& name) {
    if (normal(name).empty()) {
        entry_info here;
        here.kind = entry_kind::other;
        here.identity = {1, 0, true};
        return here;
    }
    return info_of(followed(join(folder, name)));
}

entry_info look_up_entry(const output_folder& folder, const fs::path& name, native_handle* handle) {
    const std::shared_ptr<file> f = entry(join(folder, name));
    // Without a handle of its own on the entry, as on Windows.
    if (handle != nullptr) *handle = f != nullptr && !refused("look_up_entry") ? hold(f) : NO_HANDLE;
    entry_info info = info_of(f);
    if (f != nullptr && f->type == kind::link) info.kind = entry_kind::other;
    return info;
}

entry_info look_up_open(native_handle handle) {
    entry_info info = info_of(file_of(handle));
    if (file_of(handle) == nullptr) info.kind = entry_kind::other;
    return info;
}

bool names_open_files(const output_folder& /*folder*/) {
    return false;
}

bool planted_by_another(const output_folder& /*folder*/, const entry_info& /*entry*/) {
    return fails("planted_by_another");
}

bool may_write(const output_folder& /*folder*/, const fs::path& /*name*/, native_handle /*handle*/) {
    return !fails("may_write");
}

io_status create_unnamed_file(const output_folder& /*folder*/, file_use use, native_handle& handle) {
    // Lack of support is answered first and is not logged, unlike a failure that was asked for.
    if (!current.fault.unnamed_files) return io_status::failed;
    if (refused("create_unnamed_file")) return io_status::denied;
    if (fails("create_unnamed_file")) return io_status::failed;
    const std::shared_ptr<file> f = made();
    made_unnamed = true;
    if (use == file_use::new_output) f->bits = 0644;
    handle = hold(f);
    return io_status::ok;
}

io_status name_file(const output_folder& folder, native_handle handle, const fs::path& name) {
    // Acts once, and only for a final name: the other file appears just before the check for a
    // taken name, so this call returns `exists`. The flag is then off, and a second try under a
    // free name can succeed.
    if (current.fault.name_taken_meanwhile && name.native().find(".sidefold-") != 0) {
        current.fault.name_taken_meanwhile = false;
        current.add(join(folder, name), {'r', 'u', 'n'});
    }
    if (entry(join(folder, name)) != nullptr) return io_status::exists;
    if (refused("name_file")) return io_status::denied;
    if (fails("name_file")) return io_status::failed;
    // The name and the handle now lead to the same file. The durable view has no such name until
    // flush_folder.
    current.now[join(folder, name)] = file_of(handle);
    current.made_names.insert(join(folder, name));
    if (name.native().find(".sidefold-") == std::string::npos) committed = true;
    return io_status::ok;
}

io_status create_new_file(const output_folder& folder, const fs::path& name, native_handle& handle) {
    if (entry(join(folder, name)) != nullptr) return io_status::exists;
    if (refused("create_new_file")) return io_status::denied;
    if (fails("create_new_file")) return io_status::failed;
    const std::shared_ptr<file> f = made();
    // A temporary name stands from here on. Unless the signals are held or a slot already names
    // it, the next call that checks will record it as unguarded.
    current.now[join(folder, name)] = f;
    current.made_names.insert(join(folder, name));
    handle = hold(f);
    return io_status::ok;
}

void give_new_file_bits(native_handle handle, const output_folder& /*folder*/) {
    current.calls.emplace_back("give_new_file_bits");
    file_of(handle)->bits = 0644;
}

bool give_final_attributes(native_handle handle, const output_folder& /*folder*/, const fs::path& /*name*/,
                           const entry_info& replaced, native_handle /*replaced_handle*/) {
    if (fails("give_final_attributes")) return false;
    // Clears the set-user-id and set-group-id bits, so that a replaced file with 04755 gives 0755.
    file_of(handle)->bits = replaced.attributes & ~std::uint32_t{06000};
    file_of(handle)->owner = replaced.owner;
    return true;
}

io_status open_for_writing(const output_folder& folder, const fs::path& name, write_access access,
                           native_handle& handle) {
    // Only descriptor access goes through a link; with other access the entry itself is taken, and
    // a link makes the call fail. The contents are not cut short here.
    const bool follow = access == write_access::descriptor;
    const std::shared_ptr<file> f = follow ? followed(join(folder, name)) : entry(join(folder, name));
    if (refused("open_for_writing")) return io_status::denied;
    if (fails("open_for_writing") || f == nullptr || f->type == kind::link) return io_status::failed;
    handle = hold(f);
    return io_status::ok;
}

bool drop_program_bits(native_handle handle) {
    if (fails("drop_program_bits")) return false;
    file_of(handle)->bits &= ~std::uint32_t{06000};
    return true;
}

bool guarantee_room(native_handle /*handle*/, std::uint64_t new_length) {
    // The whole new length is compared, not just the growth, and nothing is set aside.
    return !fails("guarantee_room") && new_length <= current.fault.free_space;
}

bool read_up_to(native_handle handle, std::uint64_t offset, std::uint8_t* out, std::size_t length, std::size_t& got) {
    const std::shared_ptr<file> f = file_of(handle);
    got = 0;
    if (fails("read_up_to") || f == nullptr) return false;
    // The test keeps the subtraction from wrapping. In a file of 10 bytes, asking for 4 at offset
    // 8 gets 2; at offset 10 or beyond it gets 0, which still counts as success.
    if (offset < f->data.size()) got = std::min<std::size_t>(length, f->data.size() - offset);
    if (got > 0) std::memcpy(out, f->data.data() + offset, got);
    return true;
}

bool may_share_blocks(std::FILE* /*from*/) {
    return current.fault.shares_blocks;
}

bool clone_from(native_handle handle, std::FILE* from) {
    if (fails("clone_from") || inputs.count(from) == 0) return false;
    file_of(handle)->data = inputs[from]->data;
    return true;
}

bool write_at(native_handle handle, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    const std::shared_ptr<file> f = file_of(handle);
    if (fails("write_at") || f == nullptr) return false;
    // The count drops even on the call that fails. Set to 2, it lets two writes through and fails
    // the third; the unsigned value then wraps to its maximum, so later writes succeed.
    if (current.fault.writes_before_failing-- == 0) return false;
    // In sequence, a device takes the bytes after those it already has, while another file takes
    // them at its start.
    if (offset == WRITE_IN_SEQUENCE) offset = f->type == kind::device ? f->data.size() : 0;
    // Grows but never shortens: 4 bytes at offset 12 of a 10-byte file make 16, with zeros at 10
    // and 11. A shorter image needs set_length as well.
    if (f->data.size() < offset + length) f->data.resize(offset + length);
    std::memcpy(f->data.data() + offset, data, length);
    f->unflushed = f->type != kind::device;
    // A handle knows no name, so the names are searched. Writing to a regular file that has a
    // final name is a write in place and commits the output; one that is unnamed or has only
    // temporary names does not.
    for (const auto& [path, named] : current.now) {
        if (named == f && f->type == kind::regular && path.find(".sidefold-") == std::string::npos) committed = true;
    }
    // A device has no flush to wait for: what it was sent is durable at once.
    if (f->type == kind::device) f->durable = f->data;
    return true;
}

bool set_length(native_handle handle, std::uint64_t length) {
    if (fails("set_length")) return false;
    file_of(handle)->data.resize(length);
    file_of(handle)->unflushed = true;
    return true;
}

bool flush_file(native_handle handle) {
    if (fails("flush_file")) return false;
    // Only the data: a name that is new since the last flush_folder would still be lost in a power
    // cut.
    file_of(handle)->durable = file_of(handle)->data;
    file_of(handle)->unflushed = false;
    return true;
}

bool flush_needs_confirmation(native_handle /*handle*/) {
    return false;
}

native_handle keep_for_confirmation(native_handle /*handle*/) {
    return NO_HANDLE;
}

bool confirm_durable(native_handle /*kept*/) {
    return true;
}

bool close_file(native_handle handle) {
    const bool failed = fails("close_file");
    // Must come before the handle is erased, since file_of needs it to find the names of the file.
    // The first final name gets the other file; without one, the flag stays set for a later close.
    if (current.fault.replaced_while_closing) {
        for (auto& entry : current.now) {
            if (entry.second != file_of(handle) || entry.first.find(".sidefold-") != std::string::npos) continue;
            current.fault.replaced_while_closing = false;
            current.add(entry.first, {'r', 'u', 'n'});
            break;
        }
    }
    // The handle is gone even when the close is told to fail, so it must not be used again.
    handles.erase(handle);
    return !failed;
}

void hint_room(native_handle /*handle*/, std::size_t /*length*/) {}

io_status replace_file(const output_folder& folder, const fs::path& from, const fs::path& to,
                       const entry_info& /*replaced*/) {
    if (refused("replace_file")) {
        current.calls.emplace_back("replace_file");
        return io_status::denied;
    }
    if (fails("replace_file")) return io_status::failed;
    // `from` must exist and differ from `to`: a missing one would put a null file under `to`, and
    // an equal one would be erased just below. The durable view keeps the old entries until
    // flush_folder.
    current.now[join(folder, to)] = current.now[join(folder, from)];
    current.now.erase(join(folder, from));
    committed = true;
    return io_status::ok;
}

void remove_file(const output_folder& folder, const fs::path& name) {
    current.calls.emplace_back("remove_file");
    current.now.erase(join(folder, name));
}

bool flush_folder(const output_folder& folder, const fs::path& /*name*/) {
    // Noted before the call can fail, so a failing flush counts too.
    if (made_unnamed && !signals_held) current.flushed_unheld = true;
    if (fails("flush_folder")) return false;
    // Every entry of the folder, as it now is, survives a power cut.
    const std::string base = normal(folder.path);
    // Takes direct entries only: "box/out.d88" belongs to "box", and "out.d88" to the base folder,
    // whose path is empty.
    const auto in_folder = [&base](const std::string& path) { return normal(fs::path(path).parent_path()) == base; };
    // Old entries go first, so that names removed or renamed away since the last flush do not
    // linger in the durable view.
    for (auto it = current.durable.begin(); it != current.durable.end();) {
        it = in_folder(it->first) ? current.durable.erase(it) : std::next(it);
    }
    for (const auto& [path, f] : current.now) {
        if (in_folder(path)) current.durable[path] = f;
    }
    return true;
}

void ignore_write_signals() {}

void hold_ending_signals() {
    current.calls.emplace_back("hold_ending_signals");
    signals_held = true;
}

void release_ending_signals() {
    check_guarded();
    // Has to look before the signals are let go, as it asks whether they were held.
    if (committed && signals_held && !told) current.told_unheld = true;
    current.calls.emplace_back("release_ending_signals");
    signals_held = false;
}

int remove_if_interrupted(const output_folder& folder, const fs::path& name) {
    // May be called before the file is made, since the check goes from standing names to slots and
    // ignores a slot whose name does not exist.
    guarded[next_slot] = join(folder, name);
    return next_slot++;
}

void keep_if_interrupted(int slot) {
    check_guarded();
    // A temporary name that still stands after this is recorded by the next check, unless the
    // signals are held, so it should be renamed or removed first.
    guarded.erase(slot);
}
