// The file operations on Windows: wide names throughout, handles from
// CreateFileW, and the replacement by MoveFileExW with write-through.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "file_system.h"

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(native_handle file) {
    return reinterpret_cast<HANDLE>(file);
}

native_handle native_of(HANDLE handle) {
    return reinterpret_cast<native_handle>(handle);
}

io_status status_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return io_status::exists;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return io_status::denied;
        default: return io_status::failed;
    }
}

bool is_reserved_device_name(const fs::path& name);

// A path in the form that Windows takes at any length and with any name in
// it (a folder named CON, say): \\?\ and the absolute path.  Paths already
// in a device form stay as they are; a device's own name is no path.
fs::path extended(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return path;
    std::error_code error;
    // Not fs::absolute: Windows' own completion turns a name such as CON
    // into the device.
    fs::path full = path.has_root_directory() && path.has_root_name() ? path : fs::current_path(error) / path;
    if (error) return path;
    const std::wstring normal = full.lexically_normal().make_preferred().native();
    if (normal.rfind(L"\\\\", 0) == 0) return fs::path(L"\\\\?\\UNC\\" + normal.substr(2));
    return fs::path(L"\\\\?\\" + normal);
}

fs::path in_folder(const output_folder& folder, const fs::path& name) {
    if (is_reserved_device_name(name)) return folder.path / name;
    return extended(folder.path / name);
}

// The attributes that a replaced file passes on to its successor.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Names that Windows turns into devices in any folder and with any
// extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9.  Only a path's last name
// is taken so; a folder may have such a name.
bool is_reserved_device_name(const fs::path& name) {
    std::wstring base = name.native();
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) base.pop_back();
    if (base.size() != 3 && base.size() != 4) return false;
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
           base[3] >= L'1' && base[3] <= L'9';
}

HANDLE open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Standard output, when it is a console, takes wide text, so that names in
// any script show as typed whatever the console's code page.
bool write_console(const char* text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) return false;
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1) return size == 1;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], size);
    wide.resize(static_cast<std::size_t>(size) - 1);
    std::wstring lines;
    for (const wchar_t c : wide) {
        if (c == L'\n') lines.push_back(L'\r');
        lines.push_back(c);
    }
    DWORD written = 0;
    return WriteConsoleW(out, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) != 0;
}

constexpr std::size_t PENDING_CAPACITY = 32768 + 8;
wchar_t pending_path[PENDING_CAPACITY];
volatile std::sig_atomic_t pending = 0;

// The interrupts, held back while a file is written in place.
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGBREAK};
using handler = void (*)(int);
handler before_hold[3] = {};
volatile std::sig_atomic_t held_interrupt = 0;
bool interrupts_held = false;

extern "C" void note_interrupt(int signal_number) {
    held_interrupt = signal_number;
    std::signal(signal_number, note_interrupt);
}

// The part of a reparse point's data that a symbolic link has.
constexpr std::size_t REPARSE_BUFFER_SIZE = 16 * 1024;
constexpr DWORD SYMLINK_TAG = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
constexpr ULONG SYMLINK_IS_RELATIVE = 1;

std::uint16_t u16_at(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

entry_info entry_of(HANDLE handle) {
    entry_info info;
    BY_HANDLE_FILE_INFORMATION data{};
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        info.kind = entry_kind::device;
    } else if (GetFileInformationByHandle(handle, &data) == 0 || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        info.kind = entry_kind::other;
    } else {
        info.kind = entry_kind::regular;
        info.identity = {data.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow, true};
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        info.attributes = data.dwFileAttributes;
        info.links = data.nNumberOfLinks;
    }
    return info;
}

extern "C" void remove_pending_and_end(int signal_number) {
    if (pending != 0) _wremove(pending_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

fs::path path_from_argument(const char* name) {
    const int size = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (size <= 0) return fs::path(name);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name, -1, &wide[0], size);
    wide.resize(static_cast<std::size_t>(size) - 1);
    return fs::path(wide);
}

void print_message(const char* text) {
    std::fflush(stdout);
    if (!write_console(text)) std::fputs(text, stdout);
}

std::FILE* open_input(const char* name) {
    const fs::path path = path_from_argument(name);
    return _wfopen((is_reserved_device_name(path.filename()) ? path : extended(path)).c_str(), L"rb");
}

bool read_link(const fs::path& path, bool& is_link, fs::path& target) {
    is_link = false;
    if (is_reserved_device_name(path.filename())) return true;
    const fs::path full = extended(path);
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    const HANDLE handle =
        open_handle(full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::vector<unsigned char> data(REPARSE_BUFFER_SIZE);
    DWORD got = 0;
    const BOOL read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                      static_cast<DWORD>(data.size()), &got, nullptr);
    CloseHandle(handle);
    if (read == 0 || got < 20) return false;
    // Other reparse points (a cloud file's placeholder, say) are the file.
    if (u32_at(data, 0) != SYMLINK_TAG) return true;
    // Tag, lengths, then the substitute and print names' offsets and
    // lengths in bytes, flags, and the names.
    const std::size_t names = 20;
    std::size_t offset = u16_at(data, 12);
    std::size_t length = u16_at(data, 14);
    if (length == 0) {
        offset = u16_at(data, 8);
        length = u16_at(data, 10);
    }
    if (names + offset + length > got) return false;
    std::wstring text(length / 2, L'\0');
    std::memcpy(&text[0], data.data() + names + offset, length);
    if (text.rfind(L"\\??\\", 0) == 0) text = L"\\\\?\\" + text.substr(4);
    is_link = true;
    target = fs::path(text);
    return (u32_at(data, 16) & SYMLINK_IS_RELATIVE) == 0 || !target.is_absolute();
}

file_identity identify_open_file(std::FILE* file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0) return {};
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            true};
}

bool open_folder(const fs::path& path, output_folder& folder) {
    folder.path = path;
    const DWORD attributes = GetFileAttributesW(extended(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void close_folder(output_folder& /*folder*/) {}

bool folder_refuses_renames(const output_folder& /*folder*/) {
    return false;
}

entry_info look_up(const output_folder& folder, const fs::path& name) {
    entry_info info;
    // A stream of a file (name:stream) is no file of its own.
    if (name.native().find(L':') != std::wstring::npos) {
        info.kind = entry_kind::other;
        return info;
    }
    const fs::path path = in_folder(folder, name);
    if (is_reserved_device_name(name)) {
        info.kind = entry_kind::device;
        return info;
    }
    const HANDLE handle =
        open_handle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        info.kind = error == ERROR_FILE_NOT_FOUND ? entry_kind::absent : entry_kind::other;
        return info;
    }
    info = entry_of(handle);
    CloseHandle(handle);
    return info;
}

entry_info look_up_open(native_handle file) {
    return entry_of(handle_of(file));
}

entry_info look_up_entry(const output_folder& folder, const fs::path& name, native_handle* handle) {
    // A link is followed here as by every other program; no handle is kept,
    // since holding the file open would make a run replacing it fail.
    if (handle != nullptr) *handle = NO_HANDLE;
    return look_up(folder, name);
}

bool planted_by_another(const output_folder& /*folder*/, const entry_info& /*entry*/) {
    return false;
}

bool may_write(const output_folder& folder, const fs::path& name, native_handle /*handle*/) {
    // The read-only attribute; holding the file open here would make a run
    // replacing it at the same moment fail.
    const DWORD attributes = GetFileAttributesW(in_folder(folder, name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

io_status create_new_file(const output_folder& folder, const fs::path& name, bool /*replacing*/, native_handle& file) {
    const HANDLE handle =
        open_handle(in_folder(folder, name), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    if (handle == INVALID_HANDLE_VALUE) return status_of(GetLastError());
    file = native_of(handle);
    return io_status::ok;
}

io_status create_unnamed_file(const output_folder& /*folder*/, bool /*for_new_output*/, native_handle& /*file*/) {
    return io_status::failed;
}

io_status name_file(const output_folder& /*folder*/, native_handle /*file*/, const fs::path& /*name*/) {
    return io_status::failed;
}

void give_new_file_bits(native_handle /*file*/, const output_folder& /*folder*/) {}

bool give_final_attributes(native_handle /*file*/, const output_folder& /*folder*/, const fs::path& /*name*/,
                           const entry_info& /*replaced*/, native_handle /*replaced_handle*/) {
    // The temporary file stays hidden until the rename; replace_file gives
    // it the replaced file's attributes then.
    return true;
}

io_status open_for_writing(const output_folder& folder, const fs::path& name, bool exclusive, native_handle& file) {
    const fs::path path = in_folder(folder, name);
    // No sharing is the lock; a run holding the file is waited for.
    const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr int ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        // A file written in place is read too, where the user may.
        HANDLE handle =
            exclusive ? open_handle(path, GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)
                      : INVALID_HANDLE_VALUE;
        if (handle == INVALID_HANDLE_VALUE && (!exclusive || GetLastError() == ERROR_ACCESS_DENIED)) {
            handle = open_handle(path, GENERIC_WRITE, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        }
        if (handle != INVALID_HANDLE_VALUE) {
            file = native_of(handle);
            return io_status::ok;
        }
        const DWORD error = GetLastError();
        if (!exclusive || error != ERROR_SHARING_VIOLATION || attempt == ATTEMPTS) return status_of(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool reserve_room(native_handle file, std::uint64_t new_length) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle_of(file), &size) == 0) return false;
    const std::uint64_t old_length = static_cast<std::uint64_t>(size.QuadPart);
    if (new_length <= old_length) return true;
    // The path of the file, of whatever length, and the volume that holds it.
    const DWORD needed = GetFinalPathNameByHandleW(handle_of(file), nullptr, 0, VOLUME_NAME_DOS);
    if (needed == 0) return false;
    std::vector<wchar_t> path(needed + 1);
    const DWORD got = GetFinalPathNameByHandleW(handle_of(file), path.data(), needed + 1, VOLUME_NAME_DOS);
    if (got == 0 || got > needed) return false;
    std::vector<wchar_t> volume(needed + 1);
    ULARGE_INTEGER free_bytes{};
    if (GetVolumePathNameW(path.data(), volume.data(), needed + 1) == 0 ||
        GetDiskFreeSpaceExW(volume.data(), &free_bytes, nullptr, nullptr) == 0) {
        return false;
    }
    return free_bytes.QuadPart > new_length - old_length;
}

bool read_at(native_handle file, std::uint64_t offset, std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (ReadFile(handle_of(file), bytes, chunk, &got, &at) == 0 || got == 0) return false;
        bytes += got;
        length -= got;
        offset += got;
    }
    return true;
}

bool read_up_to(native_handle file, std::uint64_t offset, std::uint8_t* bytes, std::size_t length, std::size_t& got) {
    got = 0;
    while (got < length) {
        const std::size_t left = length - got;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD part = 0;
        if (ReadFile(handle_of(file), bytes + got, chunk, &part, &at) == 0) return GetLastError() == ERROR_HANDLE_EOF;
        if (part == 0) break;
        got += part;
    }
    return true;
}

bool may_share_blocks(std::FILE* /*from*/) {
    return false;
}

bool clone_from(native_handle /*file*/, std::FILE* /*from*/) {
    // ReFS can share blocks too (block cloning), but not in one step with the
    // file's length; Windows copies.
    return false;
}

bool write_at(native_handle file, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        OVERLAPPED at{};
        if (offset != WRITE_IN_SEQUENCE) {
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        }
        DWORD written = 0;
        if (WriteFile(handle_of(file), bytes, chunk, &written, offset != WRITE_IN_SEQUENCE ? &at : nullptr) == 0 ||
            written == 0) {
            return false;
        }
        bytes += written;
        length -= written;
        if (offset != WRITE_IN_SEQUENCE) offset += written;
    }
    return true;
}

bool set_length(native_handle file, std::uint64_t length) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(handle_of(file)) != 0;
}

bool flush_file(native_handle file) {
    return FlushFileBuffers(handle_of(file)) != 0;
}

bool close_file(native_handle file) {
    return CloseHandle(handle_of(file)) != 0;
}

void reserve_space(native_handle /*file*/, std::size_t /*length*/) {}

io_status replace_file(const output_folder& folder, const fs::path& from, const fs::path& to,
                       const entry_info& replaced) {
    const fs::path source = in_folder(folder, from);
    const fs::path target = in_folder(folder, to);
    const DWORD kept = replaced.kind == entry_kind::regular ? replaced.attributes & KEPT_ATTRIBUTES : 0;
    if (SetFileAttributesW(source.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) == 0) return io_status::failed;
    // A file that another process holds at that moment (a run replacing it
    // too, a virus scanner) refuses for a short while.
    constexpr int ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return io_status::ok;
        }
        const DWORD error = GetLastError();
        if (attempt == ATTEMPTS || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
            return error == ERROR_ACCESS_DENIED ? io_status::denied : io_status::failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void remove_file(const output_folder& folder, const fs::path& name) {
    const fs::path path = in_folder(folder, name);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND) return;
    const HANDLE handle = open_handle(path, GENERIC_WRITE, 0, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

bool flush_folder(const output_folder& /*folder*/, const fs::path& /*name*/) {
    // MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
    return true;
}

void ignore_write_signals() {}

void hold_ending_signals() {
    if (interrupts_held) return;
    interrupts_held = true;
    held_interrupt = 0;
    for (std::size_t i = 0; i < 3; ++i) before_hold[i] = std::signal(INTERRUPTS[i], note_interrupt);
}

void release_ending_signals() {
    if (!interrupts_held) return;
    interrupts_held = false;
    for (std::size_t i = 0; i < 3; ++i) std::signal(INTERRUPTS[i], before_hold[i]);
    if (held_interrupt != 0) std::raise(held_interrupt);
}

int remove_if_interrupted(const output_folder& folder, const fs::path& name) {
    // One temporary file at a time: no clone comes first here.
    pending = 0;
    const std::wstring native = in_folder(folder, name).native();
    if (native.size() >= PENDING_CAPACITY) return -1;
    std::wmemcpy(pending_path, native.c_str(), native.size() + 1);
    pending = 1;
    for (const int interrupt : INTERRUPTS) {
        if (std::signal(interrupt, remove_pending_and_end) == SIG_IGN) std::signal(interrupt, SIG_IGN);
    }
    return 0;
}

void keep_if_interrupted(int slot) {
    if (slot == 0) pending = 0;
}
