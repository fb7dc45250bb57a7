#include "port/win32/winmm.h"

#include <cstring>

namespace win32 {
namespace {
// szPname is not guaranteed to end within its 32 bytes.
std::string PnameText(const char (&pname)[MAXPNAMELEN]) {
    return std::string(pname, strnlen(pname, MAXPNAMELEN - 1));
}
}  // namespace

MMRESULT WaveInCaps(UINT id, std::string& name, int& channels) {
    WAVEINCAPSA caps{};
    MMRESULT rc = waveInGetDevCapsA(id, &caps, sizeof caps);
    if (rc == MMSYSERR_NOERROR) {
        name = PnameText(caps.szPname);
        channels = caps.wChannels;
    }
    return rc;
}

MMRESULT WaveOutCaps(UINT id, std::string& name, int& channels) {
    WAVEOUTCAPSA caps{};
    MMRESULT rc = waveOutGetDevCapsA(id, &caps, sizeof caps);
    if (rc == MMSYSERR_NOERROR) {
        name = PnameText(caps.szPname);
        channels = caps.wChannels;
    }
    return rc;
}

std::vector<WaveEntry> ListWaveEntries() {
    std::vector<WaveEntry> entries;
    auto add = [&entries](bool input, UINT id) {
        WaveEntry e;
        int channels = 0;
        MMRESULT rc = input ? WaveInCaps(id, e.name, channels) : WaveOutCaps(id, e.name, channels);
        if (rc != MMSYSERR_NOERROR) return;
        (input ? e.maxInputChannels : e.maxOutputChannels) = channels;
        e.hostDeviceId = id == WAVE_MAPPER ? -1 : static_cast<int>(id);
        entries.push_back(std::move(e));
    };
    add(true, WAVE_MAPPER);
    for (UINT id = 0, n = waveInGetNumDevs(); id < n; ++id) add(true, id);
    add(false, WAVE_MAPPER);
    for (UINT id = 0, n = waveOutGetNumDevs(); id < n; ++id) add(false, id);
    return entries;
}

}  // namespace win32
