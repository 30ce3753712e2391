#include "update/install_folder_lock.h"

#include "platform/sha256.h"
#include "platform/text.h"

#include <windows.h>

namespace {

// Per session: the install folder is the user's own.
constexpr wchar_t LockNamePrefix[] = L"Local\\TolmekBrannUpdate-";

bool Acquire(HANDLE mutex)
{
    // Abandoned: its owner ended without releasing it, and what it left is for the run to check.
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

}  // namespace

std::wstring InstallFolderLockName(const std::wstring& installDirectory)
{
    const std::wstring folded = AsciiLowercase(installDirectory);
    Sha256 hash;
    hash.Update(folded.data(), static_cast<unsigned long>(folded.size() * sizeof(wchar_t)));
    return LockNamePrefix + Utf8ToWide(hash.Finish());
}

InstallFolderLock::InstallFolderLock(const std::wstring& installDirectory)
    : mutex_(CreateMutexW(nullptr, FALSE, InstallFolderLockName(installDirectory).c_str())),
      held_(mutex_ && Acquire(mutex_.get()))
{
}

InstallFolderLock::~InstallFolderLock()
{
    if (held_)
        ReleaseMutex(mutex_.get());
}
