// The device report of the library's Linux diagnostics export.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cli.h"

namespace cli {

const char* const kDevicesHelp =
    "Usage: tonvela devices [--flags CI,CO,DI,DO]\n"
    "\n"
    "Prints the audio devices the library sees: the audio library's devices with their\n"
    "channels and which are the handset's, the system default endpoints, and the devices the\n"
    "library chooses for input and output under the flags. Making the report runs the device\n"
    "choice as a playback does: with DI or DO at 1 it may move a system default endpoint away\n"
    "from the handset.\n";

namespace {
// The value of the report's "key: value" line, or "" when there is none.
std::string Field(const std::string& report, const std::string& key) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) break;  // the key lines end at the first blank line
        if (line.compare(0, key.size() + 2, key + ": ") == 0) return line.substr(key.size() + 2);
    }
    return "";
}

// The local socket of the PulseAudio (or pipewire-pulse) server a client of this environment
// reaches first; "" when that is not a local socket.
std::string ServerSocket() {
    if (const char* servers = std::getenv("PULSE_SERVER")) {
        std::string first = servers;
        first = first.substr(0, first.find(' '));
        if (first.compare(0, 5, "unix:") == 0) return first.substr(5);
        return !first.empty() && first[0] == '/' ? first : "";
    }
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"))
        return std::string(runtime) + "/native";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        return std::string(runtime) + "/pulse/native";
    return "";
}

// A server that is stopped keeps its socket, but new connections wait in its queue, and once
// that is full they are refused as if nobody listened: the library then sees no server. A
// listener with a full queue is told by the one connection that does not wait.
bool ServerQueueFull() {
    const std::string path = ServerSocket();
    sockaddr_un address = {};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool full =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN;
    close(fd);
    return full;
}
}  // namespace

DeviceReport ReadDeviceReport(bool) {
    DeviceReport r;
    // The report can grow between the two calls (a device appeared): ask again then.
    for (int attempt = 0; attempt < 3 && !r.ok; ++attempt) {
        int needed = TvDescribeDevices(nullptr, 0);
        if (needed < 0) return r;
        std::string buffer(static_cast<size_t>(needed) + 256, '\0');
        int got = TvDescribeDevices(&buffer[0], static_cast<int>(buffer.size()));
        if (got < 0) return r;
        if (static_cast<size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<size_t>(got));
            r.text = buffer;
            r.ok = true;
        }
    }
    if (!r.ok) return r;
    if (Field(r.text, "endpoint services").empty()) {
        const std::string line = r.text.substr(0, r.text.find('\n'));
        const std::string because = "cannot initialise: ";
        const size_t at = line.find(because);
        r.failure = at != std::string::npos ? line.substr(at + because.size())
                    : line.empty()          ? "its device report is empty"
                                            : line;
        // The library refuses its start while a server is there but does not answer (asked
        // within about a second), or one held a device open past its bound: either is a server
        // that does not answer.
        r.serverSilent = r.failure == "Device unavailable";
        return r;
    }
    r.serverUnreachable = Field(r.text, "endpoint services") == "unreachable";
    r.serverSilent = r.serverUnreachable && ServerQueueFull();
    std::string in = Field(r.text, "handset input device");
    std::string out = Field(r.text, "handset output device");
    r.handsetInput = !in.empty() && in != "none";
    r.handsetOutput = !out.empty() && out != "none";
    std::string flags = Field(r.text, "device-choice flags");
    DeviceFlags parsed;
    if (ParseFlags(flags, &parsed)) {
        r.curInputFlag = parsed.curInput.value_or(0);
        r.curOutputFlag = parsed.curOutput.value_or(0);
    }
    return r;
}

}  // namespace cli
