// The handset preference: which of the host API's devices are the module's default input and
// output, and whether the system's default endpoints move towards or away from the handset.
// Runs on the thread that initialises the audio library, after the audio library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "port/wave.h"
#include "tonvela.h"

// Every device whose name contains this text is the handset.
constexpr char kHandsetDeviceString[] = TV_HANDSET_NAME;

// Wave ids of the devices behind the system's default endpoints, -1 for none.
struct PreferredDevices {
    int32_t preferredInputId = -1;
    int32_t preferredOutputId = -1;
};

// The host API's device list with the defaults chosen over it (list indexes, -1 for none).
struct HostDeviceChoice {
    std::vector<up_wave_entry> entries;
    int32_t defaultInputDevice = -1;
    int32_t defaultOutputDevice = -1;
};

// Finds, per side, the lowest wave id whose name the system default endpoint's friendly name
// contains.
PreferredDevices MatchSystemDefaultDevices();
// Sets each side's default to its first listed entry, or to the entry of the preferred wave id
// when that one is listed.
void ChooseDefaultDevices(HostDeviceChoice& choice, const PreferredDevices& preferred);
// The list index to make the default of `direction`, or -1 to keep it. May switch the system
// default endpoint as the flags say.
int ApplyHandsetRule(const HostDeviceChoice& choice, up_direction direction);
// Makes the endpoint the system default for the multimedia role; a null id does nothing.
void SwitchSystemDefaultEndpoint(const TvChar16* id);
// How many times the module has asked for a system default endpoint to change.
uint64_t SystemDefaultSwitches();

// The module's steps of the host API's initialisation: the catalogue, the system defaults, the
// default choice and both runs of the handset rule. Returns 0, or a negative failure of the
// device list (the choice then has no entries and no defaults).
int InitialiseHostDevices(HostDeviceChoice* choice);
