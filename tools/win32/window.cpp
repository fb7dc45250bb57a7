// The notification window: message-only, on the main thread, which takes its messages with
// PeekMessage between the waits.
#include <windows.h>

#include <deque>

#include "cli.h"
#include "win32/win32.h"

namespace cli {

// The queue keeps messages between the pump that takes them off the thread and the Take that hands
// them out.
struct HostWindow::State {
    HWND hwnd = nullptr;
    std::deque<Message> queue;
};

HostWindow::HostWindow() : state_(new State) {}

HostWindow::~HostWindow() {
    // Windows lets only the thread that created a window destroy it, so this must run on the
    // thread that called Create.
    if (state_->hwnd) DestroyWindow(state_->hwnd);
}

bool HostWindow::Create() {
    static const char kClass[] = "TonvelaToolWindow";
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = kClass;
    // A class left registered by an earlier window of this process serves as well, so that error
    // is no failure.
    if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    state_->hwnd = CreateWindowExA(0, kClass, "tonvela", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
    return state_->hwnd != nullptr;
}

TvWindow HostWindow::handle() const {
    return state_->hwnd;
}

// The result speaks for the queue, not for this call: messages left from an earlier pump count
// too, which keeps WaitEvents from sleeping over them.
bool PumpWindow(HostWindow& window) {
    HostWindow::State* s = window.state();
    MSG msg;
    // The null window takes in all of the thread's messages, so other windows on it are served as
    // well.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // The library's messages lie above WM_USER; the system's own go their usual way.
        if (s->hwnd && msg.hwnd == s->hwnd && msg.message >= WM_USER) {
            Message m;
            m.message = msg.message;
            m.wParam = static_cast<uint64_t>(msg.wParam);
            m.lParam = static_cast<int64_t>(msg.lParam);
            s->queue.push_back(m);
        } else {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return !s->queue.empty();
}

bool HostWindow::Take(Message* message) {
    // Pumps first, so new messages are found without a wait before. They come out oldest first,
    // and *message is untouched when there are none.
    PumpWindow(*this);
    if (state_->queue.empty()) return false;
    *message = state_->queue.front();
    state_->queue.pop_front();
    return true;
}

}  // namespace cli
