// Helpers of the Wine lane: a real message-only window with a message loop, and temporary files.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace wine_test {

using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A message-only window of the calling thread; messages posted to it are taken by TakeMessage
// on the same thread.
class MessageWindow {
  public:
    MessageWindow()
        : hwnd_(CreateWindowExA(0, "STATIC", "tonvela-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr)) {}
    ~MessageWindow() { Destroy(); }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    HWND handle() const { return hwnd_; }
    void* as_window() const { return hwnd_; }
    void Destroy() {
        if (hwnd_) DestroyWindow(hwnd_);
        destroyed_ = hwnd_;
        hwnd_ = nullptr;
    }
    HWND destroyed() const { return destroyed_; }

    // The next message of this window (or, once destroyed, any message of the thread that was
    // meant for it), waiting up to timeoutMs; false when none came.
    bool TakeMessage(Message& out, int timeoutMs) {
        auto start = Clock::now();
        for (;;) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                HWND target = hwnd_ ? hwnd_ : destroyed_;
                if (msg.hwnd == target && msg.message >= WM_USER) {
                    out = Message{msg.message, msg.wParam, msg.lParam};
                    return true;
                }
                DispatchMessageA(&msg);
            }
            long left = timeoutMs - MsSince(start);
            if (left <= 0) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_POSTMESSAGE);
        }
    }

  private:
    HWND hwnd_;
    HWND destroyed_ = nullptr;
};

// A unique path in the temporary folder; the file is removed on destruction.
class TempFile {
  public:
    explicit TempFile(const char* suffix = "") {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        char name[MAX_PATH];
        GetTempFileNameA(dir, "tvl", 0, name);
        DeleteFileA(name);
        path_ = std::string(name) + suffix;
    }
    ~TempFile() { DeleteFileA(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace wine_test
