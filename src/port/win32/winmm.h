// The winmm wave API as the MME host API lists it, and the audio library's device indexes beside
// it.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/wave.h"

namespace win32 {

// The wave name and channels of device `id` of `side`, and the winmm result. The mapper
// (WAVE_MAPPER) is named with its side (" - Input", " - Output").
MMRESULT WaveCaps(up_direction side, UINT id, char (&name)[UP_WAVE_NAME_CAPACITY], int& channels);

// The input entries (the wave mapper, then wave input devices 0, 1, ...), then the output
// entries the same way; a device whose capabilities cannot be read is not listed. audioDevice is
// -1 throughout.
std::vector<up_wave_entry> ListWaveEntries();

// One device of the audio library's MME host API, in its own order.
struct AudioLibraryDevice {
    int32_t index;  // the audio library's device index
    up_direction direction;
    std::string name;
};

// Gives each entry the audio library's index of the same device: the MME host API lists, per
// side, the same devices in the same order, so the k-th of a side is the k-th entry of that side.
// When a side's counts differ the library has passed over a device: that side is matched by
// name instead (the library's name starts with the wave name), and entries without a match keep
// -1.
void AssignAudioDevices(std::vector<up_wave_entry>& entries,
                        const std::vector<AudioLibraryDevice>& devices);

// Another instance of the platform's wave layer (null when out of memory). streamCalls false
// leaves out the audio library's calls that some of its builds lack (the MME stream handles, the
// stream's host API type), as with such a build: a stream's devices are then those its opener
// noted.
std::unique_ptr<up_wave_api> MakeWaveApi(bool streamCalls);

}  // namespace win32
