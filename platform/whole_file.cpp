/*
 * Reads a file whole, and writes one whole by way of a temporary file beside it. The bytes go to
 * path + TemporaryFileSuffix, are flushed to disk, and the temporary is then renamed over the
 * target through its own handle; on any failure it is deleted through that same handle.
 * ReplaceWholeFile renames over an existing file after clearing its read-only flag, while
 * CreateWholeFile renames only when no file of that name exists. WhenBusy chooses whether a held
 * target is waited for through RetryWhileBusy or tried once; creating the temporary always waits.
 */
#include "platform/whole_file.h"

#include "platform/busy_file_retry.h"
#include "platform/file_entry.h"

#include <climits>
#include <functional>

namespace {

bool Attempt(WhenBusy whenBusy, const std::function<bool()>& attempt)
{
    // GiveUp makes exactly one attempt, so a held target fails at once instead of being retried.
    return whenBusy == WhenBusy::Wait ? RetryWhileBusy(attempt) : attempt();
}

}  // namespace

bool ReadWholeFile(const std::wstring& path, std::string& bytes)
{
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size = {};
    if (!file || !GetFileSizeEx(file.get(), &size))
        return false;
    // The INT_MAX bound keeps the size within both the DWORD that ReadFile takes and a string the
    // caller can hold; a larger file fails with ERROR_FILE_TOO_LARGE.
    if (size.QuadPart > INT_MAX) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    // An empty file skips ReadFile entirely; otherwise a single read must return every byte, and a
    // short read counts as failure.
    return bytes.empty() || (ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                             read == bytes.size());
}

bool FlushToDisk(const UniqueFile& file)
{
    return FlushFileBuffers(file.get()) != FALSE;
}

bool MoveIntoPlace(const UniqueFile& temporary, const std::wstring& to, WhenBusy whenTargetBusy)
{
    // Passing true lets the rename replace an existing target, which is what makes this a
    // replacement rather than a creation.
    return Attempt(whenTargetBusy, [&] { return RenameThroughHandle(temporary.get(), to, true); });
}

void DiscardTemporaryFile(UniqueFile& temporary)
{
    // The temporary is deleted through its handle before that handle closes, so the deletion
    // reaches the file this code created and not whatever its name now points to.
    DeleteThroughHandle(temporary.get());
    temporary.Close();
}

void ClearReadOnly(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Only a read-only file is touched; folders and missing paths are left alone.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & FILE_ATTRIBUTE_READONLY))
    {
        const DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
        // A file whose only attribute was read-only clears to 0, so FILE_ATTRIBUTE_NORMAL is set
        // in its place.
        SetFileAttributesW(path.c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL);
    }
}

UniqueFile CreateTemporaryFile(const std::wstring& path)
{
    // A folder of that name is refused as a held file is, but for good: not waited for.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder holding the temporary's name fails at once, because waiting would never free it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return UniqueFile();
    ClearReadOnly(path);
    // DELETE for the rename or the delete, the attributes for the delete.
    constexpr DWORD access = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
    HANDLE file = INVALID_HANDLE_VALUE;
    RetryWhileBusy([&] {
        // CREATE_ALWAYS truncates whatever a killed earlier write left under this name, and
        // FILE_SHARE_READ keeps other writers out while the bytes go in.
        file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != INVALID_HANDLE_VALUE;
    });
    return UniqueFile(file);
}

namespace {

bool WriteAll(const UniqueFile& file, const std::string& bytes)
{
    DWORD written = 0;
    // The MAXDWORD check runs before the narrowing cast, so an oversized buffer fails instead of
    // being written only in part.
    return bytes.empty() || (bytes.size() <= MAXDWORD &&
                             WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                             written == bytes.size());
}

// Writes `bytes` to a held `path` + ".download", flushes it and has `putInPlace` rename it; deleted
// when any step fails.
bool WriteBeside(const std::wstring& path, const std::string& bytes,
                 const std::function<bool(const UniqueFile&)>& putInPlace)
{
    UniqueFile temporary = CreateTemporaryFile(path + TemporaryFileSuffix);
    if (!temporary)
        return false;
    // The order matters: write, then flush, then rename, so the name never points at bytes that
    // are not yet on disk.
    if (WriteAll(temporary, bytes) && FlushToDisk(temporary) && putInPlace(temporary))
        return true;
    DiscardTemporaryFile(temporary);
    return false;
}

}  // namespace

bool ReplaceWholeFile(const std::wstring& path, const std::string& bytes, WhenBusy whenTargetBusy)
{
    return WriteBeside(path, bytes, [&](const UniqueFile& temporary) {
        ClearReadOnly(path);  // a read-only target refuses the rename on Windows
        return MoveIntoPlace(temporary, path, whenTargetBusy);
    });
}

bool CreateWholeFile(const std::wstring& path, const std::string& bytes)
{
    // Without replaceExisting the rename fails if a file appeared at the path in the meantime;
    // WriteBeside then discards the temporary and the existing file stays.
    return WriteBeside(path, bytes,
                       [&](const UniqueFile& temporary) { return RenameThroughHandle(temporary.get(), path); });
}
