#include "app/desktop_shortcut.h"

#include "app/launcher_state.h"
#include "platform/com.h"
#include "platform/handles.h"
#include "platform/whole_file.h"

#include <windows.h>

#include <shlobj.h>

namespace {

// Far above any link the shell makes; a larger one is not saved.
constexpr ULONGLONG LinkSizeLimit = 1024 * 1024;

// The link's bytes, as the shell saves them to a file. Saved into memory: the shell's own save to a
// file writes by path, into a file that another process could have changed before it is renamed.
bool SaveShellLink(const std::wstring& target, std::string& bytes)
{
    IShellLinkW* rawLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&rawLink))))
        return false;
    ComPointer<IShellLinkW> link(rawLink);
    const std::wstring description = std::wstring(L"Tolmek Brann - ") + PublisherAddress;
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(InstallDirectory.c_str());
    link->SetIconLocation(target.c_str(), 0);
    link->SetDescription(description.c_str());

    IPersistStream* rawPersist = nullptr;
    IStream* rawStream = nullptr;
    if (FAILED(link->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&rawPersist))))
        return false;
    ComPointer<IPersistStream> persist(rawPersist);
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &rawStream)))
        return false;
    ComPointer<IStream> stream(rawStream);
    const LARGE_INTEGER start = {};
    ULARGE_INTEGER size = {};
    if (FAILED(persist->Save(stream.get(), TRUE)) || FAILED(stream->Seek(start, STREAM_SEEK_CUR, &size)) ||
        size.QuadPart > LinkSizeLimit || FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)))
        return false;
    bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
    ULONG read = 0;
    return SUCCEEDED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) && read == bytes.size();
}

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void CreateDesktopShortcut(const std::wstring& target)
{
    wchar_t desktop[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop)))
        return;
    const std::wstring linkPath = std::wstring(desktop) + L"\\Tolmek Brann.lnk";
    // Saved whole beside it first, so that a close or a kill during the save never leaves a damaged
    // shortcut, which no later start would mend. What a killed save left there is overwritten by the
    // next save, or deleted when there is nothing to save.
    const std::wstring temporaryPath = linkPath + TemporaryFileSuffix;
    // Whatever the player keeps under that name, file or folder, is theirs.
    if (GetFileAttributesW(linkPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        DeleteFileW(temporaryPath.c_str());
        return;
    }
    // A shortcut to nothing would stay: no later start replaces it.
    if (!IsFile(target))
        return;
    ComApartment apartment;
    std::string bytes;
    // A shortcut that appeared meanwhile is still never replaced.
    if (SaveShellLink(target, bytes))
        CreateWholeFile(linkPath, bytes);
}
