#include <cstdlib>
#include <sstream>

#include "cli.h"

namespace cli {

namespace {
// The library's flags start so in every process; only ApplyFlags changes them here.
int g_flags[4] = {0, 0, 1, 1};
}  // namespace

void ApplyFlags(const DeviceFlags& flags) {
    if (flags.curInput) g_flags[0] = PhoneSetCurInputDevice(*flags.curInput);
    if (flags.curOutput) g_flags[1] = PhoneSetCurOutputDevice(*flags.curOutput);
    if (flags.defaultInput) g_flags[2] = PhoneSetDefaultInputDevice(*flags.defaultInput);
    if (flags.defaultOutput) g_flags[3] = PhoneSetDefaultOutputDevice(*flags.defaultOutput);
}

std::string FlagsInUse() {
    return std::to_string(g_flags[0]) + "," + std::to_string(g_flags[1]) + "," +
           std::to_string(g_flags[2]) + "," + std::to_string(g_flags[3]);
}

int CheckDevices(bool needInput, bool needOutput) {
    return CheckReport(ReadDeviceReport(true), needInput, needOutput);
}

int CheckReport(const DeviceReport& r, bool needInput, bool needOutput) {
    if (!r.ok) return kExitOk;  // nothing to go by: let the operation itself tell
    const std::string rig = AudioRigScript();
    const std::string startRig = rig.empty() ? std::string()
                                             : "the project's simulated handset: " + rig +
                                                   " start && eval \"$(" + rig + " env)\"";
    if (r.serverUnreachable) {
        const char* server = std::getenv("PULSE_SERVER");
        Err(std::string("no audio server answers") +
            (server ? std::string(" at PULSE_SERVER=") + server : std::string()) +
            ". Start PulseAudio (or PipeWire's PulseAudio service)" +
            (rig.empty() ? "" : ", or " + startRig));
        return kExitNoAudio;
    }
    // With a current-device flag above 0 the other device serves that side: no handset needed.
    bool wantIn = needInput && r.curInputFlag <= 0;
    bool wantOut = needOutput && r.curOutputFlag <= 0;
    if ((wantIn && !r.handsetInput) || (wantOut && !r.handsetOutput)) {
        Err(std::string("the handset \"") + TV_HANDSET_NAME +
            "\" is not among the audio devices (see: tonvela devices). Plug it in, or use the "
            "computer's own device with --flags 1,1,, (input and output)" +
            (rig.empty() ? std::string(".") : ", or start " + startRig));
        return kExitNoHandset;
    }
    return kExitOk;
}

Module::~Module() {
    if (initialised_) UninitPhoneAudModule();
}

int Module::Open() {
    if (!window_.Create()) {
        Err("cannot make a message window (out of memory)");
        return kExitFailed;
    }
    if (InitPhoneAudModule(window_.handle()) != 1) {
        Err("InitPhoneAudModule failed (out of memory)");
        return kExitFailed;
    }
    initialised_ = true;
    static const std::u16string kName = u"" TV_HANDSET_NAME;
    int r = PhoneSetDeviceProp(LibraryText(kName));
    if (r != TV_OK) {
        if (r == TV_ERR_NOT_HANDSET) initialised_ = false;  // the library has let go already
        Err("PhoneSetDeviceProp failed (" + std::to_string(r) +
            "): the library cannot start its monitor thread");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace cli
