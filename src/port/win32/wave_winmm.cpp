// The host API's device list over the winmm wave API, with the audio library's device indexes
// from its MME host API; the devices behind a stream come from the stream's own wave handles.
#include <portaudio.h>

#include <atomic>
#include <cstring>
#include <new>

#include "port/wave.h"
#include "port/win32/winmm.h"

// The audio library's MME host API extensions; the packaged headers are not Windows's.
extern "C" {
HWAVEIN PaWinMME_GetStreamInputHandle(PaStream* stream, int handleIndex);
HWAVEOUT PaWinMME_GetStreamOutputHandle(PaStream* stream, int handleIndex);
}

namespace {
int32_t WaveId(UINT id) {
    return id == WAVE_MAPPER ? UP_WAVE_MAPPER : static_cast<int32_t>(id);
}

std::vector<win32::AudioLibraryDevice> MmeDevices() {
    std::vector<win32::AudioLibraryDevice> devices;
    PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paMME);
    const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (!info) return devices;
    for (int i = 0; i < info->deviceCount; ++i) {
        PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        const PaDeviceInfo* device = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!device) continue;
        devices.push_back({index, device->maxInputChannels > 0, device->name ? device->name : ""});
    }
    return devices;
}

class WinmmWave : public up_wave_api {
  public:
    int device_count(int32_t side) override {
        if (side == UP_WAVE_INPUT) return static_cast<int>(waveInGetNumDevs());
        if (side == UP_WAVE_OUTPUT) return static_cast<int>(waveOutGetNumDevs());
        return 0;
    }

    int device_name(int32_t side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
        std::memset(name, 0, sizeof name);
        if (side != UP_WAVE_INPUT && side != UP_WAVE_OUTPUT) return UP_WAVE_FAILED;
        UINT wave = id == UP_WAVE_MAPPER ? WAVE_MAPPER : static_cast<UINT>(id);
        int channels = 0;
        MMRESULT rc = win32::WaveCaps(side, wave, name, channels);
        if (rc == MMSYSERR_NOERROR) return UP_WAVE_OK;
        return rc == MMSYSERR_NOMEM ? UP_WAVE_NOMEM : UP_WAVE_FAILED;
    }

    int host_devices(std::vector<up_wave_entry>* entries) override {
        entries->clear();
        try {
            *entries = win32::ListWaveEntries();
            win32::AssignAudioDevices(*entries, MmeDevices());
        } catch (const std::bad_alloc&) {
            entries->clear();
            return -1;
        }
        return 0;
    }

    // The stream's wave handles tell its devices: nothing to keep.
    void note_stream(const void*, int32_t, int32_t) override {}
    void forget_stream(const void*) override {}

    int stream_kind(const void* stream) override {
        if (!stream) return UP_WAVE_STREAM_UNKNOWN;
        PaHostApiTypeId type = Pa_GetStreamHostApiType(const_cast<void*>(stream));
        if (type < 0) return UP_WAVE_STREAM_UNKNOWN;
        return type == paMME ? UP_WAVE_STREAM_LISTED : UP_WAVE_STREAM_OTHER;
    }

    bool stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) override {
        *inputId = *outputId = UP_WAVE_MAPPER;
        auto* pa = const_cast<void*>(stream);
        if (HWAVEIN in = PaWinMME_GetStreamInputHandle(pa, 0)) {
            UINT id = WAVE_MAPPER;
            if (waveInGetID(in, &id) != MMSYSERR_NOERROR) return false;
            *inputId = WaveId(id);
        }
        if (HWAVEOUT out = PaWinMME_GetStreamOutputHandle(pa, 0)) {
            UINT id = WAVE_MAPPER;
            if (waveOutGetID(out, &id) != MMSYSERR_NOERROR) return false;
            *outputId = WaveId(id);
        }
        return true;
    }
};

}  // namespace

up_wave_api& up_wave_platform() {
    static WinmmWave* wave = new WinmmWave;  // never destroyed: streams may close during exit
    return *wave;
}
