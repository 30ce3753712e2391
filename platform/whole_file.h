#pragma once

#include "platform/handles.h"

#include <string>

// Every file the launcher writes is first written whole beside its target, under the target's name
// followed by this suffix, and then moved over it.
constexpr wchar_t TemporaryFileSuffix[] = L".download";
constexpr size_t TemporaryFileSuffixLength = sizeof(TemporaryFileSuffix) / sizeof(wchar_t) - 1;

// Whether a write waits out a target another process holds (see busy_file_retry.h) or fails at once.
enum class WhenBusy { Wait, GiveUp };

// False when the file cannot be opened or read to its end, the last error saying why (ERROR_FILE_TOO_LARGE
// past 2 GiB); `bytes` then holds nothing useful.
bool ReadWholeFile(const std::wstring& path, std::string& bytes);

// Writes `bytes` to `path` + ".download", flushes it to the disk and renames it over `path` (read-only
// or not), so that a kill or a power loss leaves either the old file or the new one, never a part.
// The temporary file is waited for while another process holds it; `path`, as told. On failure the
// temporary file is deleted and `path` stays as it was.
bool ReplaceWholeFile(const std::wstring& path, const std::string& bytes, WhenBusy whenTargetBusy = WhenBusy::Wait);

// As ReplaceWholeFile, but never over anything of that name, and in one attempt.
bool CreateWholeFile(const std::wstring& path, const std::string& bytes);

// Creates `path` empty, its read-only flag cleared first, and holds it from then on: written, renamed
// and deleted through this handle alone, so that no other process (another launcher) can change or
// replace it after it was verified; others may only read it, as a scanner does. Retried while another
// process holds it. Empty when it cannot be had.
UniqueFile CreateTemporaryFile(const std::wstring& path);

// Whether what was written through the handle has reached the disk.
bool FlushToDisk(const UniqueFile& file);

// Renames the held temporary file over `to` through its handle; retried while another process holds
// `to` unless told to give up. Flush it first: nothing else does.
bool MoveIntoPlace(const UniqueFile& temporary, const std::wstring& to, WhenBusy whenTargetBusy = WhenBusy::Wait);

// Deletes the held temporary file through its handle, and closes it.
void DiscardTemporaryFile(UniqueFile& temporary);

// A read-only file can be neither replaced nor written: a copy from a disc or a folder option may
// have left the flag on a game file. Directories and missing paths are left alone.
void ClearReadOnly(const std::wstring& path);
