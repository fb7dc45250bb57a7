// The winmm wave API as the MME host API lists it, and the wave devices behind a stream.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include <string>
#include <vector>

namespace win32 {

struct WaveEntry {
    std::string name;  // szPname: at most 31 bytes in the ANSI code page
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    int hostDeviceId = -1;  // the wave id; -1 (WAVE_MAPPER) for a mapper entry
};

// The input entries (the wave mapper, then wave input devices 0, 1, ...), then the output
// entries the same way; a device whose capabilities cannot be read is not listed.
std::vector<WaveEntry> ListWaveEntries();

// Capabilities by wave id (WAVE_MAPPER for the mapper): the MMSYSERR result, and the name and
// channel count on success.
MMRESULT WaveInCaps(UINT id, std::string& name, int& channels);
MMRESULT WaveOutCaps(UINT id, std::string& name, int& channels);

}  // namespace win32
