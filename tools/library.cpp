#include <cstdlib>
#include <sstream>

#include "cli.h"

namespace cli {

void ApplyFlags(const DeviceFlags& flags) {
    if (flags.curInput) PhoneSetCurInputDevice(*flags.curInput);
    if (flags.curOutput) PhoneSetCurOutputDevice(*flags.curOutput);
    if (flags.defaultInput) PhoneSetDefaultInputDevice(*flags.defaultInput);
    if (flags.defaultOutput) PhoneSetDefaultOutputDevice(*flags.defaultOutput);
}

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

DeviceReport ReadDeviceReport() {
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

int CheckDevices(bool needInput, bool needOutput) {
    return CheckReport(ReadDeviceReport(), needInput, needOutput);
}

int CheckReport(const DeviceReport& r, bool needInput, bool needOutput) {
    if (!r.ok) return kExitOk;  // nothing to go by: let the operation itself tell
    if (r.serverUnreachable) {
        const char* server = std::getenv("PULSE_SERVER");
        Err(std::string("no audio server answers") +
            (server ? std::string(" at PULSE_SERVER=") + server : std::string()) +
            ". Start PulseAudio (or PipeWire's PulseAudio service), or the project's simulated "
            "handset: scripts/audio-rig start && eval \"$(scripts/audio-rig env)\"");
        return kExitNoAudio;
    }
    // With a current-device flag above 0 the other device serves that side: no handset needed.
    bool wantIn = needInput && r.curInputFlag <= 0;
    bool wantOut = needOutput && r.curOutputFlag <= 0;
    if ((wantIn && !r.handsetInput) || (wantOut && !r.handsetOutput)) {
        Err(std::string("the handset \"") + TV_HANDSET_NAME +
            "\" is not among the audio devices (see: tonvela devices). Plug it in, or use the "
            "computer's own device with --flags 1,1,, (input and output), or start the "
            "project's simulated handset: scripts/audio-rig start && eval \"$(scripts/audio-rig "
            "env)\"");
        return kExitNoHandset;
    }
    return kExitOk;
}

Module::~Module() {
    if (initialised_) UninitPhoneAudModule();
    if (window_) TvWindowDestroy(window_);
}

int Module::Open() {
    window_ = TvWindowCreate();
    if (!window_) {
        Err("cannot make a message window (out of memory)");
        return kExitFailed;
    }
    if (InitPhoneAudModule(window_) != 1) {
        Err("InitPhoneAudModule failed (out of memory)");
        return kExitFailed;
    }
    initialised_ = true;
    static const char16_t kName[] = u"" TV_HANDSET_NAME;
    int r = PhoneSetDeviceProp(kName);
    if (r != TV_OK) {
        if (r == TV_ERR_NOT_HANDSET) initialised_ = false;  // the library has let go already
        Err("PhoneSetDeviceProp failed (" + std::to_string(r) +
            "): the library cannot start its monitor thread");
        return kExitFailed;
    }
    return kExitOk;
}

int Module::eventFd() const {
    return TvWindowEventFd(window_);
}

}  // namespace cli
