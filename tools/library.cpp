/*
 * Decides whether the audio server and the handset can serve a command, puts what stands in the
 * way into words, and holds the library's initialisation for as long as a command needs it. Play
 * and record go through it in a fixed order: flags first, then CheckDevices, then Module::Open,
 * and during the wait TakeFinished picks the end out of the window's messages. AudioFault reads
 * the devices afresh once a stream has ended.
 */
#include <cstdlib>
#include <sstream>

#include "cli.h"

namespace cli {

namespace {
// The library's flags start so in every process; only ApplyFlags changes them here.
int g_flags[4] = {0, 0, 1, 1};
}  // namespace

// Keeps what each setter returns, not what was asked for, so FlagsInUse shows the library's
// answer. An entry left empty calls no setter and its flag stays.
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

namespace {
// With a current-device flag above 0 the other device serves that side: no handset needed.
bool HandsetMissing(const DeviceReport& r, bool needInput, bool needOutput) {
    return (needInput && r.curInputFlag <= 0 && !r.handsetInput) ||
           (needOutput && r.curOutputFlag <= 0 && !r.handsetOutput);
}
}  // namespace

// Checks one side only, the microphone for a recording or the speaker for a playback. An empty
// result means no device fault was found, which includes a report that could not be read;
// ReportOwnEnd then blames the file.
std::string AudioFault(bool input) {
    const DeviceReport r = ReadDeviceReport(true);
    if (!r.ok) return "";
    if (r.serverSilent) return "the audio server does not answer";
    if (!r.failure.empty()) return "the audio library cannot start again: " + r.failure;
    if (r.serverUnreachable) return "the audio server went away";
    if (HandsetMissing(r, input, !input))
        return std::string("the handset's ") + (input ? "microphone" : "speaker") + " went away";
    return "";
}

int CheckDevices(bool needInput, bool needOutput) {
    return CheckReport(ReadDeviceReport(true), needInput, needOutput);
}

// The first obstacle found decides the message and the exit code. The handset comes last, since
// its absence means little while no server answers. kExitOk is 0, so callers go on with a plain if
// on the result.
int CheckReport(const DeviceReport& r, bool needInput, bool needOutput) {
    if (!r.ok) return kExitOk;  // nothing to go by: let the operation itself tell
    const std::string rig = AudioRigScript();
    const std::string startRig = rig.empty() ? std::string()
                                             : "the project's simulated handset: " + rig +
                                                   " start && eval \"$(" + rig + " env)\"";
    const char* server = std::getenv("PULSE_SERVER");
    const std::string at = server ? std::string(" at PULSE_SERVER=") + server : std::string();
    if (r.serverSilent) {
        Err("the audio server does not answer" + at +
            ": it is there but stopped or hung. Let it go on, or restart it");
        return kExitNoAudio;
    }
    if (!r.failure.empty()) {
        Err("the audio library cannot start: " + r.failure);
        return kExitNoAudio;
    }
    if (r.serverUnreachable) {
        Err("no audio server answers" + at + CLI_NO_SERVER_ADVICE +
            (rig.empty() ? "" : ", or " + startRig));
        return kExitNoAudio;
    }
    if (HandsetMissing(r, needInput, needOutput)) {
        Err(std::string("the handset \"") + TV_HANDSET_NAME +
            "\" is not among the audio devices (see: tonvela devices). Plug it in, or use the "
            "computer's own device with --flags 1,1,, (input and output)" +
            (rig.empty() ? std::string(".") : ", or start " + startRig));
        return kExitNoHandset;
    }
    return kExitOk;
}

// Runs on every return after Open, early errors included, because the commands hold the Module as
// a local.
Module::~Module() {
    if (initialised_) UninitPhoneAudModule();
}

int Module::Open() {
    // The window comes first: the library is given its handle at initialisation.
    if (!window_.Create()) {
        Err("cannot make a message window (out of memory)");
        return kExitFailed;
    }
    if (InitPhoneAudModule(window_.handle()) != 1) {
        Err("InitPhoneAudModule failed (out of memory)");
        return kExitFailed;
    }
    // Set before the next call can fail, so that the destructor still uninitialises after most
    // failures there.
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

bool TakeFinished(HostWindow* window) {
    bool finished = false;
    Message m;
    // Empties the queue and drops the other messages. An end is therefore reported once, and the
    // caller has to remember it.
    while (window->Take(&m))
        if (m.message == MsgStreamFinished) finished = true;
    return finished;
}

}  // namespace cli
