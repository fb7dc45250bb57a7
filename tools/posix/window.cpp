// The library's own message queue stands in for a window on Linux.
#include "cli.h"
#include "posix/posix.h"

namespace cli {

struct HostWindow::State {
    TvWindow window = nullptr;
};

HostWindow::HostWindow() : state_(new State) {}

HostWindow::~HostWindow() {
    // Null when Create was not called or failed.
    if (state_->window) TvWindowDestroy(state_->window);
}

bool HostWindow::Create() {
    state_->window = TvWindowCreate();
    return state_->window != nullptr;
}

TvWindow HostWindow::handle() const {
    return state_->window;
}

// False means either no window or no message, so callers can loop until it comes. The fields are
// copied into the tool's own type, which keeps TvMessage out of the commands.
bool HostWindow::Take(Message* message) {
    TvMessage m;
    if (!state_->window || TvWindowGetMessage(state_->window, 0, &m) != 1) return false;
    message->message = m.message;
    message->wParam = m.wParam;
    message->lParam = m.lParam;
    return true;
}

int WindowFd(const HostWindow& window) {
    return TvWindowEventFd(window.handle());
}

}  // namespace cli
