// The temporary file that becomes an output: one object owns its whole life.
//
//   made -> written -> flushed -> committed | discarded
//
// It is made in the output's folder with no name where the system can (so
// that no other user can ever open it, and a crash or a signal leaves
// nothing), else under a short hidden name, readable by its owner alone,
// that a signal removes.  The caller writes and flushes it through
// handle(); commit closes it, puts it in the target's place and flushes the
// folder.  Whatever is not committed is discarded, at the latest when the
// object goes.
#ifndef SIDEFOLD_FILES_TEMPORARY_FILE_H
#define SIDEFOLD_FILES_TEMPORARY_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "files/file_system.h"

// A run over many images flushes each folder once for all the files put in
// it, not once for each: while a thread has a record set, commit leaves out
// the folder flush and notes the folder and the new name instead, for the
// caller to flush (flush_folder) before it reports the file durable.
struct folder_flushes {
    struct entry {
        std::filesystem::path folder;
        std::filesystem::path name;
        // The folder the file was renamed in, held open until it is flushed:
        // its path may lead to another folder by then.
        std::shared_ptr<output_folder> kept;
        // Where the file system may report a folder flushed though the
        // rename was lost, a handle on the file, to flush once more after
        // the folder (confirm_durable, which closes it); else NO_HANDLE.
        native_handle confirm = NO_HANDLE;
    };
    std::vector<entry> left;
};

// Sets the calling thread's record; nullptr: commits flush their folders
// again.
void leave_folder_flushes_to(folder_flushes* record);

// Where several threads write outputs at once, a flush in one thread must
// not make durable the hidden name another thread has just given its file
// on the way to renaming it over the file it replaces: a power cut would
// find that name left over.  The namings of files wait until no flush is in
// progress, and flushes wait while a file is being named.
bool flush_outside_namings(native_handle file);
bool flush_folder_outside_namings(const output_folder& folder, const std::filesystem::path& name);

class temporary_file {
public:
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() { discard(); }

    // `denied`: the folder takes no new file for lack of permission.
    io_status make(const output_folder& folder, file_use use);

    bool is_open() const { return file_ != NO_HANDLE; }
    native_handle handle() const { return file_; }

    // Whether only its owner may open the file (a named one, or one made to
    // replace a file): a new output needs a new file's bits before its
    // commit.
    bool is_private() const { return private_; }

    // The name it has in its folder, empty while it has none.
    const std::filesystem::path& name() const { return name_; }

    // Puts the flushed file in the place of `target` (`replaced`: what that
    // was), closes it and flushes the folder.  A file that was made without
    // a name takes the target's name itself where nothing has it, else it
    // is named and renamed over the target; a file named from its making
    // is renamed.  The ending signals are held from then on, and on `ok`
    // they stay held, so that a run that has replaced the target says so
    // before a signal ends it: the caller releases them.  On `denied` the
    // file stays, to be read back or discarded; on any other failure it is
    // discarded.
    io_status commit(const std::filesystem::path& target, const entry_info& replaced);

    // Reads `length` bytes at `offset` back from the file, open or named.
    bool read_back(std::uint64_t offset, std::uint8_t* bytes, std::size_t length);

    // Closes and removes the file, if it is still there.
    void discard();

private:
    io_status give_name();
    io_status place_unnamed(const std::filesystem::path& target, const entry_info& replaced);
    // Notes the folder flush of a committed file for the caller; false
    // where the folder cannot be held for it.
    bool leave_folder_flush(const std::filesystem::path& target, native_handle confirm);
    io_status link_as(const std::filesystem::path& target);
    io_status rename_over(const std::filesystem::path& target, const entry_info& replaced);

    const output_folder* folder_ = nullptr;
    std::filesystem::path name_;
    native_handle file_ = NO_HANDLE;
    int signal_slot_ = -1;
    bool private_ = false;
    bool confirm_ = false;  // flushed once more after its folder (flush_needs_confirmation)
};

#endif
