// watch: every message the library posts, as it arrives.
#include "cli.h"

namespace cli {
namespace {

const char kWatchHelp[] =
    "Usage: tonvela watch [--flags CI,CO,DI,DO]\n"
    "\n"
    "Keeps the library idle and prints every message it posts, one line each with the local\n"
    "time, " CLI_WATCH_STOP_HELP
    ":\n"
    "  HH:MM:SS.mmm MsgVolumeChanged playback P session S\n"
    "  HH:MM:SS.mmm MsgMuted\n"
    "  HH:MM:SS.mmm MsgStreamFinished\n"
    "The idle library looks at the volumes and the mute about once a second: a change made\n"
    "elsewhere shows within a second or two, and MsgMuted comes every second while muted.\n";

}  // namespace

// A message number without a case of its own is printed raw, so it still shows up. For
// MsgVolumeChanged, wParam 65535 and lParam 32768 give "MsgVolumeChanged playback 65535 session
// 32768".
std::string DescribeMessage(const Message& m) {
    switch (m.message) {
        case MsgVolumeChanged:
            return "MsgVolumeChanged playback " + std::to_string(m.wParam) + " session " +
                   std::to_string(m.lParam);
        case MsgMuted:
            return "MsgMuted";
        case MsgStreamFinished:
            return "MsgStreamFinished";
        default:
            return "message " + std::to_string(m.message) + " wParam " + std::to_string(m.wParam) +
                   " lParam " + std::to_string(m.lParam);
    }
}

int CommandWatch(const std::vector<std::string>& args) {
    Parsed p;
    // Begin returns -1 to go on and an exit code otherwise; the test is >= 0 because printed help
    // ends with kExitOk, which is 0.
    if (int rc = Begin("watch", kWatchHelp, args, {}, &p); rc >= 0) return rc;
    if (!p.positional.empty()) return Usage("watch", "watch takes no arguments");
    if (int rc = CheckDevices(false, true)) return rc;
    // A local object, so each return below runs ~Module and shuts the library down.
    Module module;
    if (int rc = module.Open()) return rc;
    Err("watching the library's messages; Ctrl-C to stop");
    for (;;) {
        Ready ready = WaitEvents(module.host(), nullptr, -1);
        if (ready.signal) {
            // One wake-up can stand for several signals, so take them until None. Toggle and
            // Resize mean nothing here and are dropped.
            for (Signal s = TakeSignal(); s.request != Request::None; s = TakeSignal()) {
                if (s.request == Request::Stop) return kExitOk;
                if (s.request == Request::Suspend) StopForSuspend(nullptr);
            }
        }
        Message m;
        // Empties the queue before waiting again; a failed write, such as to a closed pipe, ends
        // the command.
        while (module.host()->Take(&m))
            if (!Out(Timestamp() + " " + DescribeMessage(m) + "\n")) return kExitFailed;
    }
}

}  // namespace cli
