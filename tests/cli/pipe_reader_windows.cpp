// A named pipe's reader for the Windows tests (windows_test.cpp), built with
// the Windows build and not installed:
//   windows_pipe_reader <name> <file>
// makes \\.\pipe\<name>, says so by creating <file>.ready, takes one writer,
// and saves what it writes as <file>.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
    const HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const std::wstring ready = std::wstring(argv[2]) + L".ready";
    const HANDLE said = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (said == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(said);
    if (ConnectNamedPipe(pipe, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    const HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 1;
    std::vector<char> buffer(65536);
    DWORD got = 0;
    while (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) != 0 && got > 0) {
        DWORD written = 0;
        if (WriteFile(out, buffer.data(), got, &written, nullptr) == 0 || written != got) return 1;
    }
    return CloseHandle(out) != 0 ? 0 : 1;
}
