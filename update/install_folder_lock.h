#pragma once

#include "platform/handles.h"

#include <string>

// One update run at a time in one install folder, whichever launcher runs it: two started at once (a
// double click twice) would otherwise download the same files side by side. Made, it waits for the
// run of another launcher to end, without a limit: the player sees the first heading meanwhile and
// can close the window, and a launcher that was killed or closed counts as ended. Released on the
// thread that made it. When the system gives no lock, the run goes on without one.
class InstallFolderLock {
public:
    explicit InstallFolderLock(const std::wstring& installDirectory);
    ~InstallFolderLock();
    InstallFolderLock(const InstallFolderLock&) = delete;
    InstallFolderLock& operator=(const InstallFolderLock&) = delete;

private:
    UniqueHandle mutex_;
    bool held_;
};

// The name of the lock of `installDirectory`, the same for every spelling that differs only in the
// case of A to Z. A name holds no "\" past its namespace, so the folder goes in as its SHA-256.
std::wstring InstallFolderLockName(const std::wstring& installDirectory);
