/*
 * Helpers for tests that work on real files: a uniquely named temporary folder removed when it
 * goes out of scope, whole-file binary writes and reads, an existence check, a deterministic byte
 * pattern, wide-to-UTF-8 conversion and a folder symbolic link that also appears under Wine.
 */
#include "tests/support/test_files.h"

#include "platform/handles.h"
#include "platform/text.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDirectory::TempDirectory()
{
    // Shared by every TempDirectory in the process, so two instances never try the same name; the
    // process id keeps parallel test processes apart.
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base = temp;
    if (!base.empty() && base.back() == L'\\')
        base.pop_back();
    // A new counter value is tried only while the name is taken, e.g. when tb-test-4120-0 already
    // exists, tb-test-4120-1 is tried next.
    do {
        path_ = base + L"\\tb-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter++);
    } while (!CreateDirectoryW(path_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
}

TempDirectory::~TempDirectory()
{
    // The error_code overload keeps remove_all from throwing out of a destructor, for example when
    // a test still holds a file inside.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path_), ignored);
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    std::ofstream file(path.c_str(), std::ios::binary | std::ios::trunc);
    // Binary mode keeps "\r\n" exactly as given, and trunc drops whatever the file held before.
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::wstring& path)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string PatternBytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return bytes;
}

std::string WideToUtf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int length = static_cast<int>(text.size());
    // The first call, with no buffer, returns the byte count needed; the second fills it. The
    // explicit length means no terminating null is converted.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), bytes, nullptr, nullptr);
    return narrow;
}

// Wine's CreateSymbolicLinkW makes nothing; the Unix "ln" makes a link that Wine shows as one. Wine starts a
// Unix program but gives no handle to wait on, so the link is waited for.
bool MakeFolderLink(const std::wstring& link, const std::wstring& target)
{
    using UnixFileName = char*(__cdecl*)(const wchar_t*);
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // Without the Wine export, the native Windows call makes the link directly.
    if (!unixFileName)
        return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
    std::wstring command = L"ln -s --";
    for (const std::wstring& path : {target, link}) {
        char* unixPath = unixFileName(path.c_str());
        // Each Unix path is quoted and appended, target before link as ln -s expects; the buffer
        // the export returned is released to the process heap.
        command += L" \"" + Utf8ToWide(unixPath ? unixPath : "") + L"\"";
        HeapFree(GetProcessHeap(), 0, unixPath);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    // The handles are held only so they get closed; nothing waits on the process itself.
    const UniqueHandle owned[] = {UniqueHandle(process.hProcess), UniqueHandle(process.hThread)};
    // Polls every 10 ms for at most 10000 ms, so about 1000 checks before giving up.
    for (int waited = 0; GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES && waited < 10000; waited += 10)
        Sleep(10);
    return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}
