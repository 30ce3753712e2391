/*
 * Tests how the launcher recognizes its own path, copies itself into the install directory, and
 * places the desktop shortcut. Each test points the global install directory at a temporary one
 * and clears it at the end. Scanners are imitated by handles that share only reading, released
 * from another thread after a delay.
 */
#include "app/desktop_shortcut.h"
#include "app/installation.h"
#include "app/launcher_state.h"
#include "platform/handles.h"
#include "platform/whole_file.h"
#include "tests/support/shell_link.h"
#include "tests/support/test_files.h"

#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Installation, SelfPathComparisonIgnoresOnlyTheCaseOfAsciiLetters)
{
    const std::wstring installed = L"C:\\users\\jogador\\AppData\\Local\\TolmekBrann\\TolmekBrannLauncher.exe";
    EXPECT_TRUE(SamePathIgnoringAsciiCase(installed, installed));
    EXPECT_TRUE(SamePathIgnoringAsciiCase(installed,
                                          L"c:\\USERS\\JOGADOR\\appdata\\local\\tolmekbrann\\tolmekbrannlauncher.EXE"));
    // Non-ASCII letters are compared exactly, so these two spellings differ.
    EXPECT_FALSE(SamePathIgnoringAsciiCase(L"C:\\Jo\u00C3o\\a.exe", L"C:\\Jo\u00E3o\\a.exe"));
    EXPECT_FALSE(SamePathIgnoringAsciiCase(installed, installed + L" "));
    EXPECT_FALSE(SamePathIgnoringAsciiCase(installed, L"C:\\users\\jogador\\Downloads\\TolmekBrannLauncher.exe"));
    EXPECT_FALSE(SamePathIgnoringAsciiCase(L"C:\\a@", L"C:\\a`"));  // neighbours of the letters are not letters
    EXPECT_FALSE(SamePathIgnoringAsciiCase(L"C:\\[x]", L"C:\\{x}"));
}

TEST(Installation, SelfCopyWaitsOutItsHeldTemporaryFileAndGivesUpAtOnceOnlyOnAHeldInstalledCopy)
{
    TempDirectory install;
    InstallDirectory = install.path();
    const std::wstring installed = InstalledLauncherPath();
    wchar_t running[MAX_PATH] = {};
    std::string image;
    ASSERT_TRUE(GetModuleFileNameW(nullptr, running, MAX_PATH) && ReadWholeFile(running, image));
    // First the temporary copy is held, then the installed name itself, each for 2.5 seconds.
    for (const std::wstring& held : {installed + L".download", installed}) {
        WriteFileBytes(held, "a scanner reads this");
        UniqueFile scanner(CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        std::atomic<bool> lettingGo{false};
        std::thread letGo([&] {
            Sleep(2500);
            lettingGo = true;
            scanner.Close();
        });
        InstallSelf();
        EXPECT_EQ(lettingGo.load(), held != installed);  // waited for, or given up on at once
        letGo.join();
        // A held installed copy keeps the scanner's bytes; otherwise it now holds the running test
        // executable's image.
        EXPECT_EQ(ReadFileBytes(installed), held == installed ? "a scanner reads this" : image);
        EXPECT_FALSE(FileExists(installed + L".download"));
    }
    InstallDirectory.clear();
}

namespace {

// The link lives in the current user's desktop folder, so this test works on the real desktop and
// deletes what it makes.
std::wstring DesktopLinkPath()
{
    wchar_t desktop[MAX_PATH] = {};
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop)));
    return std::wstring(desktop) + L"\\Tolmek Brann.lnk";
}

}  // namespace

TEST(DesktopShortcut, IsMadeOnlyWhenNothingOfItsNameExists)
{
    const std::wstring link = DesktopLinkPath();
    TempDirectory install;
    InstallDirectory = install.path();
    const std::wstring target = install / L"TolmekBrannLauncher.exe";
    DeleteFileW(link.c_str());
    CreateDesktopShortcut(target);
    // With no target file present, no shortcut is made.
    EXPECT_FALSE(FileExists(link)) << "a shortcut to no installed launcher";
    WriteFileBytes(target, "MZ");

    // A start killed during the save left its temporary link behind.
    const std::wstring leftover = link + L".download";
    WriteFileBytes(leftover, "a save cut short");
    DeleteFileW(link.c_str());
    CreateDesktopShortcut(target);
    // Making the link also removes the leftover temporary link.
    EXPECT_FALSE(FileExists(leftover));
    const ShellLinkInfo made = ReadShellLink(link);
    ASSERT_TRUE(made.loaded);
    EXPECT_EQ(made.target, target);
    EXPECT_EQ(made.workingDirectory, install.path());
    EXPECT_EQ(made.description, L"Tolmek Brann - www.tolmekbrann.com.br");
    EXPECT_EQ(made.iconPath, target);
    EXPECT_EQ(made.iconIndex, 0);

    WriteFileBytes(link, "the player's own shortcut");
    WriteFileBytes(leftover, "a save cut short");
    CreateDesktopShortcut(target);
    // An existing file of the link's name is kept as it was, while the leftover is still cleared.
    EXPECT_EQ(ReadFileBytes(link), "the player's own shortcut");
    EXPECT_FALSE(FileExists(leftover));
    DeleteFileW(link.c_str());

    // A directory of that name also keeps the shortcut from being made and is left in place.
    ASSERT_TRUE(CreateDirectoryW(link.c_str(), nullptr));
    CreateDesktopShortcut(target);
    EXPECT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    RemoveDirectoryW(link.c_str());
    InstallDirectory.clear();
}
