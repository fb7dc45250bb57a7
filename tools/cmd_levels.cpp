// devices, volume, mic and mute: one question or one change each.
#include "cli.h"

namespace cli {
namespace {

// The limit 65535 is written out in these help texts and in the usage errors, while Volume checks
// against TV_VOLUME_MAX; a change to one has to reach the others.
const char kVolumeHelp[] =
    "Usage: tonvela volume [PLAYBACK SESSION] [--flags CI,CO,DI,DO]\n"
    "\n"
    "Without arguments prints the playback volume (the output endpoint's) and the session\n"
    "volume (this process's own on that endpoint) as \"playback P session S\". With two\n"
    "values from 0 to 65535 sets them and prints what the device reports back. The session\n"
    "volume belongs to the process that sets it: the next tonvela starts with its own.\n"
    "A set that the read-back shows changed nothing is said so, with exit code 1.\n";

const char kMicHelp[] =
    "Usage: tonvela mic [LEVEL] [--flags CI,CO,DI,DO]\n"
    "\n"
    "Without an argument prints the microphone volume (the input endpoint's) as \"mic L\".\n"
    "With a value from 0 to 65535 sets it and prints what the device reports back; a set\n"
    "that the read-back shows changed nothing is said so, with exit code 1.\n";

const char kMuteHelp[] =
    "Usage: tonvela mute [on|off] [--flags CI,CO,DI,DO]\n"
    "\n"
    "Without an argument prints \"mute on\" when the output endpoint or this process's session\n"
    "on it is muted, else \"mute off\". With on or off mutes or unmutes both, and says so\n"
    "when the read-back shows nothing changed (exit code 1).\n";

// Returns the exit code, so that a Show function can print the reason and end in one statement.
int NoMixer(const char* what) {
    Err(std::string("cannot reach the ") + what +
        ": the library could not open the audio devices (see: tonvela devices)");
    return kExitNoAudio;
}

// A set that the read-back shows changed nothing (Wine's endpoints take sets and keep their
// values): said, and the command fails. A value asked for that was already there is no sign.
int NoEffect(const std::string& what, const std::string& still) {
    Err("the " + what + " took no effect: the device still reports " + still);
    return kExitFailed;
}

// Parses into 64 bits and checks the range there, so 65536 or -1 is refused as a usage error and
// never reaches the later cast to unsigned.
bool Volume(const std::string& text, int64_t* v) {
    return ParseInt(text, 0, TV_VOLUME_MAX, v);
}

// The library writes 0 for a volume it could not read, as for a real 0; GetPhoneMute tells the
// two apart (-1 without devices).
int ShowVolume() {
    // Both start at -1, so a value the library left unwritten counts as unreadable. A failed call
    // with both values at 0 or more is still printed if GetPhoneMute answers, because then the
    // devices are there.
    int playback = -1, session = -1;
    int r = GetPhoneVolume(&playback, &session);
    if (playback < 0 || session < 0 || (r != TV_OK && GetPhoneMute() < 0))
        return NoMixer("output endpoint's volume");
    // Out is false once stdout is gone, which turns a successful read into kExitFailed.
    return Out("playback " + std::to_string(playback) + " session " + std::to_string(session) +
               "\n")
               ? kExitOk
               : kExitFailed;
}

// Stricter than ShowVolume: any result but TV_OK counts as unreadable, with no second question to
// the library.
int ShowMic() {
    int mic = -1;
    int r = GetMicVolume(&mic);
    if (r != TV_OK || mic < 0) return NoMixer("input endpoint's volume");
    return Out("mic " + std::to_string(mic) + "\n") ? kExitOk : kExitFailed;
}

int ShowMute() {
    int muted = GetPhoneMute();
    if (muted < 0) return NoMixer("output endpoint's mute");
    return Out(muted ? "mute on\n" : "mute off\n") ? kExitOk : kExitFailed;
}

}  // namespace

// Opens no Module, unlike the other commands here. The report is printed before it is judged, so
// the user sees the devices even when CheckReport ends with an error code.
int CommandDevices(const std::vector<std::string>& args) {
    Parsed p;
    // Begin returns -1 to go on, so 0 also ends the command: that is --help, already printed.
    // CheckDevices and Module::Open go on with 0 instead, hence their plain test for non-zero.
    if (int rc = Begin("devices", kDevicesHelp, args, {}, &p); rc >= 0) return rc;
    if (!p.positional.empty()) return Usage("devices", "devices takes no arguments");
    DeviceReport r = ReadDeviceReport(false);
    if (!r.ok) {
        Err("the library could not make its device report");
        return kExitFailed;
    }
    if (!Out(r.text)) return kExitFailed;
    return CheckReport(r, false, false);
}

// Arguments are checked in full before CheckDevices, so a wrong command line is reported without
// touching the audio. With no values it only shows the volumes; with two it reads, sets, prints
// the read-back and then compares.
int CommandVolume(const std::vector<std::string>& args) {
    Parsed p;
    if (int rc = Begin("volume", kVolumeHelp, args, {}, &p); rc >= 0) return rc;
    int64_t playback = 0, session = 0;
    if (p.positional.size() == 2) {
        if (!Volume(p.positional[0], &playback) || !Volume(p.positional[1], &session))
            return Usage("volume", "volumes are whole numbers from 0 to 65535");
    } else if (!p.positional.empty()) {
        return Usage("volume", "volume takes no value or two: PLAYBACK SESSION");
    }
    if (int rc = CheckDevices(false, true)) return rc;
    // The module lives until the function returns, and its destructor shuts the library down, so
    // every read and set has to happen in this scope.
    Module module;
    if (int rc = module.Open()) return rc;
    if (p.positional.size() != 2) return ShowVolume();
    // A before value that cannot be read stays at -1 and switches off the comparison for that
    // volume.
    int before[2] = {-1, -1}, after[2] = {-1, -1};
    GetPhoneVolume(&before[0], &before[1]);
    SetPhoneVolume(static_cast<unsigned>(playback), static_cast<unsigned>(session));
    // Prints what the device reports, not what was asked for. If that fails, its exit code is
    // returned and no comparison is made.
    int rc = ShowVolume();
    if (rc != kExitOk) return rc;
    GetPhoneVolume(&after[0], &after[1]);
    const int64_t asked[2] = {playback, session};
    const char* names[2] = {"playback volume", "session volume"};
    // Fails only if the value was readable, a different one was asked for and nothing moved. With
    // 40000 before, 20000 asked and 40000 after, the message ends "still reports 40000, not
    // 20000". A device that rounds to 19999 passes, and so does asking for the 40000 already
    // there. The first volume that did not move is the one reported.
    for (int i = 0; i < 2; ++i)
        if (before[i] >= 0 && asked[i] != before[i] && after[i] == before[i])
            return NoEffect(std::string("set of the ") + names[i],
                            std::to_string(after[i]) + ", not " + std::to_string(asked[i]));
    return kExitOk;
}

// Follows the same steps as CommandVolume with a single value, but checks the input side, since
// the microphone volume belongs to the input endpoint.
int CommandMic(const std::vector<std::string>& args) {
    Parsed p;
    if (int rc = Begin("mic", kMicHelp, args, {}, &p); rc >= 0) return rc;
    int64_t level = 0;
    if (p.positional.size() == 1) {
        if (!Volume(p.positional[0], &level))
            return Usage("mic", "the level is a whole number from 0 to 65535");
    } else if (!p.positional.empty()) {
        return Usage("mic", "mic takes no value or one: LEVEL");
    }
    if (int rc = CheckDevices(true, false)) return rc;
    Module module;
    if (int rc = module.Open()) return rc;
    if (p.positional.size() != 1) return ShowMic();
    int before = -1, after = -1;
    GetMicVolume(&before);
    SetMicVolume(static_cast<unsigned>(level));
    int rc = ShowMic();
    if (rc != kExitOk) return rc;
    GetMicVolume(&after);
    // Asking for the level already set is no failure: with 30000 before and 30000 asked, the
    // second condition is false and the command succeeds.
    if (before >= 0 && level != before && after == before)
        return NoEffect("set of the microphone volume",
                        std::to_string(after) + ", not " + std::to_string(level));
    return kExitOk;
}

int CommandMute(const std::vector<std::string>& args) {
    Parsed p;
    if (int rc = Begin("mute", kMuteHelp, args, {}, &p); rc >= 0) return rc;
    // Stays at -1 without an argument, which later means show the state and change nothing; 0 and
    // 1 are the states to set.
    int set = -1;
    if (p.positional.size() == 1) {
        if (p.positional[0] == "on")
            set = 1;
        else if (p.positional[0] == "off")
            set = 0;
        else
            return Usage("mute", "mute takes on or off, not '" + p.positional[0] + "'");
    } else if (!p.positional.empty()) {
        return Usage("mute", "mute takes no value or one: on or off");
    }
    if (int rc = CheckDevices(false, true)) return rc;
    Module module;
    if (int rc = module.Open()) return rc;
    if (set < 0) return ShowMute();
    int before = GetPhoneMute();
    MutePhone(set);
    int rc = ShowMute();
    if (rc != kExitOk) return rc;
    int after = GetPhoneMute();
    // Mute states are compared as muted or not, since any non-zero answer means muted. With mute
    // on before, "off" asked and mute still on after, the message says the unmute took no effect.
    if (before >= 0 && set != (before != 0) && (after != 0) == (before != 0))
        return NoEffect(set ? "mute" : "unmute", after ? "mute on" : "mute off");
    return kExitOk;
}

}  // namespace cli
