// Files by their UTF-16 names, so any path the command line holds can be opened.
#include <windows.h>

#include "cli.h"
#include "win32/win32.h"

namespace cli {
namespace {

// The path for the library and the wide API; prints why not and returns false.
bool Convert(const std::string& path, std::u16string* path16, std::wstring* wide) {
    // Two UTF-16 copies are made because the library takes char16_t text while the Win32 calls
    // here take wchar_t. If either conversion fails the caller must stop, as the outputs may not
    // be usable.
    if (!Utf8ToUtf16(path, path16) || !Widen(path, wide)) {
        Err("cannot pass " + path + " to the library: the path is not valid UTF-8");
        return false;
    }
    return true;
}

// Fills data only on success. After a failure the reason is still in GetLastError, which the
// callers read for their messages.
bool Attributes(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, data) != 0;
}

// Tests access by really opening the file. OPEN_EXISTING neither creates nor truncates, so asking
// for GENERIC_WRITE leaves a recording's old content intact, and the full sharing flags let other
// programs keep the file open. On failure nothing runs after CreateFileW, so its error code
// survives for the caller.
bool CanOpen(const std::wstring& path, DWORD access) {
    HANDLE h =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

int CheckReadable(const std::string& path, std::u16string* path16) {
    std::wstring wide;
    if (!Convert(path, path16, &wide)) return kExitFile;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Attributes(wide, &data)) {
        Err("cannot read " + path + ": " + SystemMessage(GetLastError()) +
            ". Check the path (relative paths start in the current folder).");
        return kExitFile;
    }
    // Must come before CanOpen: CreateFileW without FILE_FLAG_BACKUP_SEMANTICS refuses a folder
    // with "access denied", which would send the user to check permissions.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        Err("cannot play " + path + ": it is a folder, not a sound file");
        return kExitFile;
    }
    if (!CanOpen(wide, GENERIC_READ)) {
        Err("cannot read " + path + ": " + SystemMessage(GetLastError()) +
            ". Check its permissions.");
        return kExitFile;
    }
    return kExitOk;
}

int CheckWritable(const std::string& path, std::u16string* path16, bool* existed) {
    std::wstring wide;
    *existed = false;
    if (!Convert(path, path16, &wide)) return kExitFile;
    WIN32_FILE_ATTRIBUTE_DATA data;
    *existed = Attributes(wide, &data);
    // The test of *existed comes first because data is uninitialized when Attributes fails.
    if (*existed && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Err("cannot record into " + path + ": it is a folder; name a file such as " + path +
            "\\recording.mp3");
        return kExitFile;
    }
    if (*existed) {
        if (!CanOpen(wide, GENERIC_WRITE)) {
            Err("cannot write " + path + ": " + SystemMessage(GetLastError()) +
                ". Check its permissions.");
            return kExitFile;
        }
        return kExitOk;
    }
    // The file is new, so its folder is checked instead: "a.mp3" gives ".", "/a.mp3" gives "/",
    // and "out\a.mp3" gives "out".
    size_t slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? path.substr(0, 1)
                                                    : path.substr(0, slash);
    std::wstring wideFolder;
    WIN32_FILE_ATTRIBUTE_DATA folderData;
    // This value stays when the folder's name turns out to be an ordinary file: Attributes then
    // succeeds and leaves no error to report.
    DWORD error = ERROR_PATH_NOT_FOUND;
    bool isFolder = Widen(folder, &wideFolder) && Attributes(wideFolder, &folderData);
    if (!isFolder)
        error = GetLastError();
    else if (!(folderData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        isFolder = false;
    if (!isFolder) {
        Err("cannot write " + path + ": " + SystemMessage(error) + ". Check that the folder " +
            folder + " exists and is writable.");
        return kExitFile;
    }
    return kExitOk;
}

int64_t FileSize(const std::string& path) {
    std::wstring wide;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Widen(path, &wide) || !Attributes(wide, &data)) return -1;
    // The cast comes before the shift because a 32-bit DWORD cannot be shifted by 32. High 1 and
    // low 5 give 4294967301.
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Best effort: a failed conversion or deletion, such as for a missing file, is not reported.
void RemoveFile(const std::string& path) {
    std::wstring wide;
    if (Widen(path, &wide)) DeleteFileW(wide.c_str());
}

std::string AudioRigScript() {
    return "";  // the rig is a Linux build's
}

}  // namespace cli
