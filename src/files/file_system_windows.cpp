// The file operations on Windows: wide names throughout, handles from
// CreateFileW, and the replacement by MoveFileExW with write-through.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <winioctl.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "files/console.h"
#include "files/file_system.h"
#include "files/signals.h"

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
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return io_status::full;
        default: return io_status::failed;
    }
}

bool is_reserved_device_name(const fs::path& name);

// Whether a path is in the form that Windows takes as it stands: \\?\ (a
// file system path) or \\.\ (the device namespace).
bool is_literal(const std::wstring& text) {
    return text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0;
}

// Whether a literal path names a device rather than a file: anything in the
// \\.\ namespace (a pipe, \\.\COM1, \\.\CONOUT$) but a path on a drive.
bool is_device_path(const std::wstring& text) {
    if (text.rfind(L"\\\\.\\", 0) != 0) return false;
    const std::wstring rest = text.substr(4);
    const bool on_drive = rest.size() >= 3 && std::iswalpha(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
    return !on_drive;
}

// The full path of `path` as Windows completes it (GetFullPathNameW): the
// current folder of its drive, trailing dots and spaces dropped from its
// last name, / read as \\.  Empty when it cannot be had.
std::wstring full_path(const std::wstring& text) {
    const DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(text.c_str(), needed, &full[0], nullptr);
    if (got == 0 || got >= needed) return {};
    full.resize(got);
    return full;
}

// A path in the form that Windows takes at any length and with any name in
// it (a folder named CON, say): \\?\ and the full path, completed by
// Windows' own rules first, so that a name means here what it means to any
// other program.  A path given in \\?\ or \\.\ form is taken literally.
fs::path extended(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.empty() || is_literal(text)) return path;
    // Windows' completion turns a last name such as CON into the device:
    // only the folder is completed then.
    if (is_reserved_device_name(path.filename())) {
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(L".");
        return extended(parent) / path.filename();
    }
    const std::wstring full = full_path(text);
    if (full.empty()) return path;
    if (is_literal(full)) return fs::path(full);
    if (full.rfind(L"\\\\", 0) == 0) return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
    return fs::path(L"\\\\?\\" + full);
}

fs::path in_folder(const output_folder& folder, const fs::path& name) {
    if (is_reserved_device_name(name)) return folder.path / name;
    return extended(folder.path / name);
}

// The attributes that a replaced file passes on to its successor.  Every
// output gets Archive too, as any file Windows writes does, so that
// backups take it.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Names that Windows turns into devices in any folder and with any
// extension: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (the
// digits also as superscripts ¹ ² ³).  Only a path's last name is taken so;
// a folder may have such a name.
bool is_reserved_device_name(const fs::path& name) {
    std::wstring base = name.native();
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$") {
        return true;
    }
    if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0)) return false;
    const wchar_t digit = base[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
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

// The temporary file, held open from its creation until it is renamed, and
// marked for deletion until just before the rename: however the process
// ends before then (Ctrl-C, a closed console, logoff, TerminateProcess, a
// crash), the system removes it when it closes the handle.
HANDLE temporary_file = INVALID_HANDLE_VALUE;

bool mark_for_deletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Held while the temporary file is renamed and while a file is written in
// place: a console event (Ctrl-C, Ctrl-Break, the console closed, logoff,
// shutdown) waits for it, then ends the process.
SRWLOCK finishing = SRWLOCK_INIT;
thread_local bool finishing_held = false;  // by this thread
LONG console_handler_set = 0;

// The status that the C runtime gives a run ended by Ctrl-C.
constexpr UINT INTERRUPTED_STATUS = 3;

BOOL WINAPI on_console_event(DWORD /*event*/) {
    AcquireSRWLockExclusive(&finishing);
    TerminateProcess(GetCurrentProcess(), INTERRUPTED_STATUS);
    return TRUE;
}

void handle_console_events() {
    if (InterlockedExchange(&console_handler_set, 1) == 0) SetConsoleCtrlHandler(on_console_event, TRUE);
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

// A file's identity: its volume and its 128-bit file ID, which is unique
// on ReFS too (nFileIndex is not); nFileIndex where the ID cannot be had.
file_identity identity_of(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& data) {
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.FileId.Identifier, sizeof low);
        std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
        return {id.VolumeSerialNumber, low, true, high};
    }
    return {data.dwVolumeSerialNumber, (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow,
            true};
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
        info.identity = identity_of(handle, data);
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        info.attributes = data.dwFileAttributes;
        info.links = data.nNumberOfLinks;
        info.changed = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                       data.ftLastWriteTime.dwLowDateTime;
    }
    return info;
}

// A file's security descriptor: owner, group and DACL.
struct security {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    bool is_protected = false;  // the DACL takes nothing from the folder

    security() = default;
    security(const security&) = delete;
    security& operator=(const security&) = delete;
    ~security() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }

    bool read(HANDLE file) {
        if (GetSecurityInfo(file, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            &group, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
            return false;
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) return false;
        is_protected = (control & SE_DACL_PROTECTED) != 0;
        return true;
    }
};

// The entries that a file's DACL holds of its own, not inherited from its
// folder; the whole DACL when it is protected.  A null DACL (no
// restriction at all) is told apart from an empty one.
std::vector<std::string> own_entries(const security& s) {
    std::vector<std::string> entries;
    if (s.dacl == nullptr) return {"null"};
    for (DWORD i = 0; i < s.dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (GetAce(s.dacl, i, &entry) == 0) return {"unreadable"};
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (!s.is_protected && (header->AceFlags & INHERITED_ACE) != 0) continue;
        std::string bytes(static_cast<const char*>(entry), header->AceSize);
        // In a protected DACL an entry's origin is history: only what it
        // grants or denies counts.
        bytes[offsetof(ACE_HEADER, AceFlags)] =
            static_cast<char>(header->AceFlags & ~static_cast<unsigned>(INHERITED_ACE));
        entries.push_back(bytes);
    }
    return entries;
}

// Gives `file` the DACL of `replaced`, and its owner and group where this
// process may; then reads the DACL back.  False when the file did not get
// it.  Where the volume keeps no ACLs (FAT), there is none to give.
bool give_security(HANDLE file, HANDLE replaced) {
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
        (flags & FILE_PERSISTENT_ACLS) == 0) {
        return true;
    }
    security wanted;
    if (!wanted.read(replaced)) return false;
    if (SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, wanted.owner,
                        wanted.group, nullptr, nullptr) != ERROR_SUCCESS) {
        SetSecurityInfo(file, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, wanted.group, nullptr, nullptr);
    }
    const SECURITY_INFORMATION inheritance =
        wanted.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, wanted.dacl,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    security given;
    return given.read(file) && given.is_protected == wanted.is_protected && own_entries(given) == own_entries(wanted);
}

}  // namespace

std::string argument_text(const wchar_t* argument) {
    // UTF-8, with a lone surrogate (a name no other encoding can hold)
    // encoded as its own code point, so that path_from_argument gives back
    // exactly the name given.
    std::string text;
    for (const wchar_t* at = argument; *at != L'\0'; ++at) {
        std::uint32_t code = static_cast<std::uint16_t>(*at);
        if (code >= 0xD800 && code < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(at[1]) - 0xDC00);
            ++at;
        }
        if (code < 0x80) {
            text.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (code >> 18)));
            text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return text;
}

int run_with_argument_texts(int argc, wchar_t** wide_argv, int (*run)(int, char**)) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) texts.push_back(argument_text(wide_argv[i]));
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return run(argc, argv.data());
}

fs::path path_from_argument(const char* name) {
    // The arguments come from argument_text: UTF-8, whatever the code page.
    std::wstring wide;
    const auto* at = reinterpret_cast<const unsigned char*>(name);
    while (*at != 0) {
        std::uint32_t code = *at;
        int more = 0;
        if (code >= 0xF0) {
            more = 3;
            code &= 0x07;
        } else if (code >= 0xE0) {
            more = 2;
            code &= 0x0F;
        } else if (code >= 0xC0) {
            more = 1;
            code &= 0x1F;
        }
        ++at;
        for (; more > 0 && (*at & 0xC0) == 0x80; --more, ++at) code = (code << 6) | (*at & 0x3F);
        if (code >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
    }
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

std::FILE* open_regular_input(const char* name) {
    // Devices and pipes are not opened at all: Windows has no FIFO that a
    // file name could turn into, but a device name still leads to one.
    const fs::path path = path_from_argument(name);
    if (is_reserved_device_name(path.filename()) || is_device_path(extended(path).native())) return nullptr;
    std::FILE* const file = _wfopen(extended(path).c_str(), L"rb");
    if (file == nullptr) return nullptr;
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool read_link(const fs::path& path, bool& is_link, fs::path& target) {
    is_link = false;
    if (is_reserved_device_name(path.filename())) return true;
    const fs::path full = extended(path);
    // A pipe is not even looked at: that would take one of its instances.
    if (is_device_path(full.native())) return true;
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
    // lengths in bytes, flags, and the names.  The system follows the
    // substitute name; the print name is only what is shown.
    const std::size_t names = 20;
    const std::size_t offset = u16_at(data, 8);
    const std::size_t length = u16_at(data, 10);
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
    return identity_of(handle, info);
}

file_identity identify_path(const fs::path& path) {
    const fs::path full = extended(path);
    if (is_reserved_device_name(path.filename()) || is_device_path(full.native())) return {};
    const HANDLE handle =
        open_handle(full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const file_identity id =
        GetFileInformationByHandle(handle, &info) != 0 ? identity_of(handle, info) : file_identity{};
    CloseHandle(handle);
    return id;
}

bool open_folder(const fs::path& path, output_folder& folder) {
    folder.path = path;
    // The device namespace (\\.\pipe\, say) holds devices, never files.
    if (is_device_path(path.native())) return true;
    const DWORD attributes = GetFileAttributesW(extended(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void close_folder(output_folder& /*folder*/) {}

bool keep_folder(const output_folder& folder, output_folder& kept) {
    // Folders are known by their path alone here: a rename is on disk once
    // it returns (flush_folder), so there is nothing to flush later.
    kept.path = folder.path;
    return true;
}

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
    if (is_reserved_device_name(name) || is_device_path(path.native())) {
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

// Links are told by read_link alone, from the path.
bool is_no_link(const output_folder& /*folder*/, const fs::path& /*name*/) {
    return false;
}

bool names_open_files(const output_folder& /*folder*/) {
    return false;
}

bool planted_by_another(const output_folder& /*folder*/, const entry_info& /*entry*/) {
    return false;
}

bool may_write(const output_folder& folder, const fs::path& name, native_handle /*handle*/) {
    // The system is asked: the file opened for writing, which changes
    // nothing in it (its ACL, its read-only attribute), shared with every
    // other opener and closed at once, so that a run replacing it at the
    // same moment is not in the way.  A file that another process holds
    // unshared has granted the access before refusing the sharing.
    const HANDLE handle =
        open_handle(in_folder(folder, name), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
    return true;
}

io_status create_new_file(const output_folder& folder, const fs::path& name, native_handle& file) {
    // Shared only for the deletion that Windows needs for the rename: no
    // other process reads it while it is not yet the output.  The rights to
    // give it the replaced file's security are asked for too; WRITE_OWNER
    // only where the system grants it.
    const fs::path path = in_folder(folder, name);
    constexpr DWORD ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    HANDLE handle = open_handle(path, ACCESS | WRITE_OWNER, FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = open_handle(path, ACCESS, FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    }
    if (handle == INVALID_HANDLE_VALUE) return status_of(GetLastError());
    if (!mark_for_deletion(handle, true)) {
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return io_status::failed;
    }
    temporary_file = handle;
    file = native_of(handle);
    return io_status::ok;
}

// Windows has no nameless files: temporary files are named from their
// making and remove themselves (create_new_file).  A nameless route here
// would also need another lock than `finishing`: the ending signals are
// held while such a file is renamed, and replace_file takes that lock too.
io_status create_unnamed_file(const output_folder& /*folder*/, file_use /*use*/, native_handle& /*file*/) {
    return io_status::failed;
}

io_status name_file(const output_folder& /*folder*/, native_handle /*file*/, const fs::path& /*name*/) {
    return io_status::failed;
}

void give_new_file_bits(native_handle /*file*/, const output_folder& /*folder*/) {}

bool give_final_attributes(native_handle file, const output_folder& folder, const fs::path& name,
                           const entry_info& /*replaced*/, native_handle /*replaced_handle*/) {
    // The replaced file's DACL, owner and group, and its creation time.
    // Its attributes come with the rename (replace_file).
    const HANDLE replaced =
        open_handle(in_folder(folder, name), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (replaced == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO times{};
    const bool ok = give_security(handle_of(file), replaced) &&
                    GetFileInformationByHandleEx(replaced, FileBasicInfo, &times, sizeof times) != 0;
    CloseHandle(replaced);
    if (!ok) return false;
    // Zero leaves a field as it is.
    FILE_BASIC_INFO created{};
    created.CreationTime = times.CreationTime;
    return SetFileInformationByHandle(handle_of(file), FileBasicInfo, &created, sizeof created) != 0;
}

io_status open_for_writing(const output_folder& folder, const fs::path& name, write_access access,
                           native_handle& file) {
    const bool exclusive = access == write_access::exclusive;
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

bool drop_program_bits(native_handle /*file*/) {
    return true;
}

bool guarantee_room(native_handle file, std::uint64_t new_length) {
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

namespace {

// One request of ReadFile or WriteFile takes at most a DWORD's worth; 1 GiB
// at a time, at `offset` (none for a device's current position).
constexpr std::size_t MOST_IN_ONE_REQUEST = std::size_t{1} << 30;

DWORD chunk_of(std::size_t left) {
    return static_cast<DWORD>(left > MOST_IN_ONE_REQUEST ? MOST_IN_ONE_REQUEST : left);
}

OVERLAPPED position(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

bool read_up_to(native_handle file, std::uint64_t offset, std::uint8_t* bytes, std::size_t length, std::size_t& got) {
    got = 0;
    while (got < length) {
        OVERLAPPED at = position(offset + got);
        DWORD part = 0;
        if (ReadFile(handle_of(file), bytes + got, chunk_of(length - got), &part, &at) == 0) {
            return GetLastError() == ERROR_HANDLE_EOF;
        }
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
        OVERLAPPED at = position(offset != WRITE_IN_SEQUENCE ? offset : 0);
        DWORD written = 0;
        if (WriteFile(handle_of(file), bytes, chunk_of(length), &written,
                      offset != WRITE_IN_SEQUENCE ? &at : nullptr) == 0 ||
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

bool flush_needs_confirmation(native_handle /*file*/) {
    return false;
}

native_handle keep_for_confirmation(native_handle /*file*/) {
    return NO_HANDLE;
}

bool confirm_durable(native_handle /*kept*/) {
    return true;
}

bool close_file(native_handle file) {
    // The temporary file stays open, marked for deletion, until it is
    // renamed (replace_file) or removed (remove_file).
    if (handle_of(file) == temporary_file) return true;
    return CloseHandle(handle_of(file)) != 0;
}

void hint_room(native_handle /*file*/, std::size_t /*length*/) {}

namespace {

// Renames `source` over `target`, retried for up to a second: a file that
// another process holds at that moment (a run replacing it too, a virus
// scanner) refuses for a short while.
io_status move_over(const fs::path& source, const fs::path& target) {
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

}  // namespace

io_status replace_file(const output_folder& folder, const fs::path& from, const fs::path& to,
                       const entry_info& replaced) {
    const fs::path source = in_folder(folder, from);
    const fs::path target = in_folder(folder, to);
    const HANDLE file = temporary_file;
    if (file == INVALID_HANDLE_VALUE) return io_status::failed;
    FILE_BASIC_INFO attributes{};
    attributes.FileAttributes =
        (replaced.kind == entry_kind::regular ? replaced.attributes & KEPT_ATTRIBUTES : 0) | FILE_ATTRIBUTE_ARCHIVE;
    if (SetFileInformationByHandle(file, FileBasicInfo, &attributes, sizeof attributes) == 0) return io_status::failed;
    // A console event waits until the file is renamed, or marked again; the
    // lock is taken here unless this thread holds it already.
    const bool held_before = finishing_held;
    if (!held_before) AcquireSRWLockExclusive(&finishing);
    io_status status = io_status::failed;
    if (mark_for_deletion(file, false)) {
        status = move_over(source, target);
        if (status != io_status::ok) mark_for_deletion(file, true);
    }
    if (status == io_status::ok) {
        temporary_file = INVALID_HANDLE_VALUE;
        CloseHandle(file);
    }
    if (!held_before) ReleaseSRWLockExclusive(&finishing);
    return status;
}

void remove_file(const output_folder& folder, const fs::path& name) {
    const fs::path path = in_folder(folder, name);
    // The temporary file goes as its handle closes.
    if (temporary_file != INVALID_HANDLE_VALUE) {
        CloseHandle(temporary_file);
        temporary_file = INVALID_HANDLE_VALUE;
    }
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
    handle_console_events();
    if (finishing_held) return;
    finishing_held = true;
    AcquireSRWLockExclusive(&finishing);
}

void release_ending_signals() {
    if (!finishing_held) return;
    finishing_held = false;
    ReleaseSRWLockExclusive(&finishing);
}

int remove_if_interrupted(const output_folder& /*folder*/, const fs::path& /*name*/) {
    // The file removes itself (create_new_file); the console's events are
    // made to wait while it is renamed.
    handle_console_events();
    return 0;
}

void keep_if_interrupted(int /*slot*/) {}
