// The host API's device list over PortAudio's ALSA host API. PortAudio lists one device per ALSA
// PCM with both directions' channels; the list splits it into an input entry and an output
// entry. PortAudio cannot tell which devices a stream was opened on, so the module's streams are
// kept in a registry.
#include <portaudio.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "port/common/stream_notes.h"
#include "port/posix/pulse_streams.h"
#include "port/wave.h"

namespace {
// Devices that route to others: the mapper `default` and its kin are never a device of their own.
constexpr const char* kRoutingDevices[] = {
    "default",   "sysdefault", "pulse",    "pipewire",   "jack",      "oss",     "dmix",
    "dsnoop",    "upmix",      "vdownmix", "samplerate", "speexrate", "lavrate", "a52",
    "usbstream", "null",       "plug",     "asym",       "dshare",    "tee"};

bool IsRouting(const char* name) {
    for (const char* routing : kRoutingDevices) {
        size_t n = std::strlen(routing);
        if (std::strncmp(name, routing, n) == 0 && (name[n] == 0 || name[n] == ':')) return true;
    }
    return false;
}

bool IsMapper(const char* name) {
    return std::strcmp(name, "default") == 0;
}

// "CARD: DEVICE (hw:x,y)" is named by its card, as the card's endpoints are; any other name is
// cut to 31 bytes.
void WaveName(const char* deviceName, char (&out)[UP_WAVE_NAME_CAPACITY]) {
    std::memset(out, 0, sizeof out);
    size_t length = std::strlen(deviceName);
    const char* colon = std::strstr(deviceName, ": ");
    const char* hw = std::strstr(deviceName, "(hw:");
    if (colon && hw && colon < hw && deviceName[length - 1] == ')') {
        length = static_cast<size_t>(colon - deviceName);
    }
    if (length > UP_WAVE_NAME_CAPACITY - 1) length = UP_WAVE_NAME_CAPACITY - 1;
    std::memcpy(out, deviceName, length);
}

int ChannelsOf(const PaDeviceInfo* info, int32_t side) {
    return side == UP_WAVE_INPUT ? info->maxInputChannels : info->maxOutputChannels;
}

// Appends one side's entries: the mapper, then the rest in PortAudio's order.
void AddSide(PaHostApiIndex api, const PaHostApiInfo* apiInfo, int32_t side,
             std::vector<up_wave_entry>* entries) {
    int32_t nextId = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < apiInfo->deviceCount; ++i) {
            PaDeviceIndex device = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
            if (!info || !info->name || ChannelsOf(info, side) <= 0) continue;
            if (IsMapper(info->name) != (pass == 0)) continue;
            up_wave_entry entry{};
            WaveName(info->name, entry.name);
            entry.side = side;
            entry.maxInputChannels = side == UP_WAVE_INPUT ? info->maxInputChannels : 0;
            entry.maxOutputChannels = side == UP_WAVE_OUTPUT ? info->maxOutputChannels : 0;
            entry.hostDeviceId = IsRouting(info->name) ? UP_WAVE_MAPPER : nextId++;
            entry.audioDevice = device;
            entries->push_back(entry);
        }
    }
}

class AlsaWave : public up_wave_api {
  public:
    int device_count(int32_t side) override {
        std::vector<up_wave_entry> entries;
        if (host_devices(&entries) < 0) return 0;
        int count = 0;
        for (const up_wave_entry& e : entries) count += e.side == side && e.hostDeviceId >= 0;
        return count;
    }

    int device_name(int32_t side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
        std::memset(name, 0, sizeof name);
        std::vector<up_wave_entry> entries;
        if (host_devices(&entries) < 0) return UP_WAVE_FAILED;
        for (const up_wave_entry& e : entries) {
            if (e.side != side) continue;
            bool wanted = id == UP_WAVE_MAPPER ? IsMapperEntry(e) : e.hostDeviceId == id;
            if (wanted) {
                std::memcpy(name, e.name, sizeof name);
                return UP_WAVE_OK;
            }
        }
        return UP_WAVE_FAILED;
    }

    int host_devices(std::vector<up_wave_entry>* entries) override {
        entries->clear();
        PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        if (api < 0) return api == paHostApiNotFound ? 0 : -1;
        const PaHostApiInfo* apiInfo = Pa_GetHostApiInfo(api);
        if (!apiInfo) return -1;
        try {
            AddSide(api, apiInfo, UP_WAVE_INPUT, entries);
            AddSide(api, apiInfo, UP_WAVE_OUTPUT, entries);
        } catch (const std::bad_alloc&) {
            entries->clear();
            return -1;
        }
        return 0;
    }

    void note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) override {
        if (notes_.note(stream, inputDevice, outputDevice)) up_pulse_library_streams(1);
    }

    void forget_stream(const void* stream) override {
        if (notes_.forget(stream)) up_pulse_library_streams(-1);
    }

    int stream_kind(const void* stream) override {
        PaHostApiTypeId type;
        if (!notes_.host_api(stream, &type)) return UP_WAVE_STREAM_UNKNOWN;
        return type == paALSA ? UP_WAVE_STREAM_LISTED : UP_WAVE_STREAM_OTHER;
    }

    bool stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) override {
        return notes_.wave_ids(stream, *this, inputId, outputId);
    }

  private:
    static bool IsMapperEntry(const up_wave_entry& e) {
        return e.hostDeviceId == UP_WAVE_MAPPER && IsMapper(e.name);
    }

    up_stream_notes notes_;
};

}  // namespace

up_wave_api& up_wave_platform() {
    static AlsaWave* wave = new AlsaWave;  // never destroyed: streams may close during exit
    return *wave;
}
