// The host API's device list over the winmm wave API, with the audio library's device indexes
// from its MME host API. The devices behind a stream are those its opener noted or, for a stream
// not noted, those of its own wave handles (which some PortAudio builds cannot give).
#include "port/win32/winmm.h"
// after winmm.h: the MME extensions' header needs the wave handles declared
#include <pa_win_wmme.h>
#include <portaudio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "port/common/stream_notes.h"
#include "port/wave.h"

namespace {
// Calls that standard PortAudio builds may not export (their export lists leave them out): looked
// up in the loaded PortAudio module, never imported, so such a build still loads the library.
struct OptionalCalls {
    decltype(&PaWinMME_GetStreamInputHandle) inputHandle = nullptr;
    decltype(&PaWinMME_GetStreamOutputHandle) outputHandle = nullptr;
    decltype(&Pa_GetStreamHostApiType) hostApiType = nullptr;
    // PortAudio's print hook, which its CMake build exports and other builds may not.
    void (*setDebugPrint)(void (*print)(const char* text)) = nullptr;
};

template <typename Fn>
void Resolve(HMODULE module, const char* name, Fn& fn) {
    FARPROC proc = GetProcAddress(module, name);
    fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// What the loaded PortAudio module exports (the library imports it, so it is loaded).
OptionalCalls ExportedCalls() {
    OptionalCalls c;
    HMODULE module = GetModuleHandleA(TONVELA_PORTAUDIO_DLL);
    if (!module) return c;
    Resolve(module, "PaWinMME_GetStreamInputHandle", c.inputHandle);
    Resolve(module, "PaWinMME_GetStreamOutputHandle", c.outputHandle);
    Resolve(module, "Pa_GetStreamHostApiType", c.hostApiType);
    Resolve(module, "PaUtil_SetDebugPrintFunction", c.setDebugPrint);
    return c;
}

void QuietText(const char*) {}
std::once_flag g_quietOnce;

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
        devices.push_back(
            {index, device->maxInputChannels > 0 ? up_direction::input : up_direction::output,
             device->name ? device->name : ""});
    }
    return devices;
}

class WinmmWave : public up_wave_api {
  public:
    explicit WinmmWave(const OptionalCalls& calls) : calls_(calls) {}

    int device_count(up_direction side) override {
        return static_cast<int>(side == up_direction::input ? waveInGetNumDevs()
                                                            : waveOutGetNumDevs());
    }

    int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
        std::memset(name, 0, sizeof name);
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

    void note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) override {
        notes_.note(stream, inputDevice, outputDevice);
    }

    void forget_stream(const void* stream) override { notes_.forget(stream); }

    int stream_kind(const void* stream) override {
        if (!stream) return UP_WAVE_STREAM_UNKNOWN;
        PaHostApiTypeId type;
        if (auto hostApiType = calls_.hostApiType) {
            type = hostApiType(const_cast<void*>(stream));
        } else {
            // Without the call, the host API of a device the stream was opened on.
            if (!notes_.host_api(stream, &type)) return UP_WAVE_STREAM_UNKNOWN;
        }
        if (type < 0) return UP_WAVE_STREAM_UNKNOWN;
        return type == paMME ? UP_WAVE_STREAM_LISTED : UP_WAVE_STREAM_OTHER;
    }

    bool stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) override {
        *inputId = *outputId = UP_WAVE_MAPPER;
        // The noted devices first: Wine 8's waveOutGetID and waveInGetID answer their own
        // numbering of the devices, not the one the wave functions take.
        std::pair<int32_t, int32_t> noted;
        if (notes_.lookup(stream, &noted) || !calls_.inputHandle || !calls_.outputHandle) {
            return notes_.wave_ids(stream, *this, inputId, outputId);
        }
        auto* pa = const_cast<void*>(stream);
        if (HWAVEIN in = calls_.inputHandle(pa, 0)) {
            UINT id = WAVE_MAPPER;
            if (waveInGetID(in, &id) != MMSYSERR_NOERROR) return false;
            *inputId = WaveId(id);
        }
        if (HWAVEOUT out = calls_.outputHandle(pa, 0)) {
            UINT id = WAVE_MAPPER;
            if (waveOutGetID(out, &id) != MMSYSERR_NOERROR) return false;
            *outputId = WaveId(id);
        }
        return true;
    }

  private:
    const OptionalCalls calls_;
    up_stream_notes notes_;
};

}  // namespace

up_wave_api& up_wave_platform() {
    // never destroyed: streams may close during exit
    static WinmmWave* wave = new WinmmWave(ExportedCalls());
    return *wave;
}

std::unique_ptr<up_wave_api> win32::MakeWaveApi(bool streamCalls) {
    return std::unique_ptr<up_wave_api>(
        new (std::nothrow) WinmmWave(streamCalls ? ExportedCalls() : OptionalCalls{}));
}

// PortAudio prints its diagnostics on standard error; a build without the hook stays as loud as
// it is.
void up_wave_quiet_once() {
    std::call_once(g_quietOnce, [] {
        if (const OptionalCalls calls = ExportedCalls(); calls.setDebugPrint) {
            calls.setDebugPrint(QuietText);
        }
    });
}
