// What a recording target names on the Windows kernel: only a disk file or nothing may be
// written to; folders, devices and pipes are refused without being opened for writing.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "port/sys.h"
#include "wine_support.h"

namespace {
using wine_test::TempFile;

// Checks how up_file_kind sorts a path into nothing there, a regular file or something else, using
// real files, folders, a device and a pipe. The tests create each object themselves and ask before
// and after where the answer should change. Input that cannot name a file counts as something
// else, which keeps it apart from a free path.
TEST(WinFileKind, TellsNothingAFileAFolderAndDevicesApart) {
    TempFile file(".wav");
    EXPECT_EQ(up_file_kind(file.path().c_str()), UP_FILE_NONE);
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // examined.
    std::ofstream(file.path()) << "RIFF";
    EXPECT_EQ(up_file_kind(file.path().c_str()), UP_FILE_REGULAR);

    TempFile folder;
    ASSERT_TRUE(CreateDirectoryA(folder.path().c_str(), nullptr));
    EXPECT_EQ(up_file_kind(folder.path().c_str()), UP_FILE_OTHER);
    // A missing parent folder also counts as nothing there.
    EXPECT_EQ(up_file_kind((folder.path() + "\\missing\\take.wav").c_str()), UP_FILE_NONE);
    RemoveDirectoryA(folder.path().c_str());

    EXPECT_EQ(up_file_kind("NUL"), UP_FILE_OTHER);
    EXPECT_EQ(up_file_kind(""), UP_FILE_OTHER);
    EXPECT_EQ(up_file_kind(nullptr), UP_FILE_OTHER);
}

// The path is UTF-8: a name outside the ANSI code page is still found.
TEST(WinFileKind, ReadsAUtf8NameOutsideTheCodePage) {
    TempFile folder;
    ASSERT_TRUE(CreateDirectoryA(folder.path().c_str(), nullptr));
    const std::wstring wideFolder(folder.path().begin(), folder.path().end());
    // The same name in UTF-16 and UTF-8: U+97F3, for example, becomes the bytes E9 9F B3.
    const std::wstring wide = wideFolder + L"\\\u97f3\u58f0 t\u00f6n.wav";
    const std::string utf8 = folder.path() + "\\\xe9\x9f\xb3\xe5\xa3\xb0 t\xc3\xb6n.wav";
    EXPECT_EQ(up_file_kind(utf8.c_str()), UP_FILE_NONE);
    // Creating it through the wide call keeps the code page out of the test. Share mode 0 is why
    // the handle is closed before the check.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(up_file_kind(utf8.c_str()), UP_FILE_REGULAR);
    EXPECT_EQ(up_file_kind("\xff\xfe.wav"), UP_FILE_OTHER) << "not UTF-8";
    // The file goes first, because RemoveDirectory only removes an empty folder.
    DeleteFileW(wide.c_str());
    RemoveDirectoryA(folder.path().c_str());
}

TEST(WinFileKind, APipeIsRefusedWithoutBlocking) {
    // The process id keeps parallel runs from claiming the same pipe name.
    const std::string name =
        "\\\\.\\pipe\\tonvela-file-kind-" + std::to_string(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // A separate thread lets the test notice a check that hangs, by waiting at most five seconds.
    auto kind = std::async(std::launch::async, [&] { return up_file_kind(name.c_str()); });
    ASSERT_EQ(kind.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the check blocked on a pipe";
    EXPECT_EQ(kind.get(), UP_FILE_OTHER);
    CloseHandle(pipe);
}

}  // namespace
