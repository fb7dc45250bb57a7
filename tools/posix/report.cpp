// The device report of the library's Linux diagnostics export.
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
    r.serverUnreachable = Field(r.text, "endpoint services") == "unreachable";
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
