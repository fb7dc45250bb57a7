// The host API's device list on Linux. While a sound server answers, the list is the server's
// devices, as a desktop shows them: each sink an output entry and each source (monitors aside)
// an input entry, named by its description, opened through ALSA's pcm for the server with the
// device's name. The server owns the hardware then: opening a card directly would fail while it
// is busy, or take it from every other program while it is suspended. Without a server the list
// is ALSA's cards, each opened through ALSA's plug layer so that any rate and channel count
// plays. PortAudio cannot tell which devices a stream was opened on, so
// the module's streams are kept in a registry.
#include <alsa/asoundlib.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "port/common/stream_notes.h"
#include "port/posix/pulse_streams.h"
#include "port/posix/wave_names.h"
#include "port/wave.h"

namespace {
// The server's devices get audio device numbers of their own, far above PortAudio's indexes:
// the two mappers first, then the devices in list order.
constexpr int32_t kServerDeviceBase = 1 << 20;
constexpr int32_t kServerInputMapper = kServerDeviceBase;
constexpr int32_t kServerOutputMapper = kServerDeviceBase + 1;
constexpr int32_t kServerFirstDevice = kServerDeviceBase + 2;
constexpr const char* kMapperName = "default";
// What the server's pcm asks for when PortAudio lists no device to take the figure from.
constexpr double kServerLatencySeconds = 0.02;

bool IsMapper(const char* name) {
    return std::strcmp(name, kMapperName) == 0;
}

// "CARD: DEVICE (hw:x,y)": the position of "hw:x,y" in the name, or null for any other name.
const char* HardwareAddress(const char* deviceName) {
    size_t length = std::strlen(deviceName);
    const char* colon = std::strstr(deviceName, ": ");
    const char* hw = std::strstr(deviceName, "(hw:");
    if (!colon || !hw || colon > hw || length == 0 || deviceName[length - 1] != ')') return nullptr;
    return hw + 1;
}

// A hardware device is named by its card, as the card's endpoints are; any other name is cut to
// 31 bytes.
void WaveName(const char* deviceName, char (&out)[UP_WAVE_NAME_CAPACITY]) {
    size_t length = std::strlen(deviceName);
    if (HardwareAddress(deviceName)) {
        length = static_cast<size_t>(std::strstr(deviceName, ": ") - deviceName);
    }
    up_cut_wave_name(deviceName, length, out);
}

int ChannelsOf(const PaDeviceInfo* info, up_direction side) {
    return side == up_direction::input ? info->maxInputChannels : info->maxOutputChannels;
}

// Appends one side's entries of PortAudio's list: the mapper, then the cards in its order. Any
// other pcm routes somewhere (a server that is away just now, say) and is no device of its own:
// one named after the handset is no handset.
void AddAlsaSide(PaHostApiIndex api, const PaHostApiInfo* apiInfo, up_direction side,
                 std::vector<up_wave_entry>* entries) {
    int32_t nextId = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < apiInfo->deviceCount; ++i) {
            PaDeviceIndex device = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
            if (!info || !info->name || ChannelsOf(info, side) <= 0) continue;
            const bool mapper = IsMapper(info->name);
            if (mapper != (pass == 0) || (!mapper && !HardwareAddress(info->name))) continue;
            up_wave_entry entry{};
            WaveName(info->name, entry.name);
            entry.side = side;
            entry.maxInputChannels = side == up_direction::input ? info->maxInputChannels : 0;
            entry.maxOutputChannels = side == up_direction::output ? info->maxOutputChannels : 0;
            entry.hostDeviceId = mapper ? UP_WAVE_MAPPER : nextId++;
            entry.audioDevice = device;
            entries->push_back(entry);
        }
    }
}

// ALSA's pcm that reaches the server: PipeWire's own where the system has it (its streams
// then need no pulse translation process), else the pulse plugin, which serves both servers.
const char* ServerPcm(bool pipewire) {
    if (!pipewire) return "pulse";
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0 || !top) return "pulse";
    snd_config_t* node = nullptr;
    const bool defined = snd_config_search(top, "pcm.pipewire", &node) == 0;
    snd_config_unref(top);
    return defined ? "pipewire" : "pulse";
}

// A stream side that opens a pcm by its string, with PortAudio's ALSA stream information.
bool HostSpecificSide(const std::string& pcm, int channels, PaSampleFormat format, double latency,
                      up_wave_stream_side* out) {
    struct Info {
        PaAlsaStreamInfo info;
        std::string pcm;
    };
    std::shared_ptr<Info> held(new (std::nothrow) Info);
    if (!held) return false;
    try {
        held->pcm = pcm;
    } catch (const std::bad_alloc&) {
        return false;
    }
    PaAlsa_InitializeStreamInfo(&held->info);
    held->info.deviceString = held->pcm.c_str();
    out->parameters.device = paUseHostApiSpecificDeviceSpecification;
    out->parameters.channelCount = channels;
    out->parameters.sampleFormat = format;
    out->parameters.suggestedLatency = latency;
    out->parameters.hostApiSpecificStreamInfo = &held->info;
    out->hostInfo = std::move(held);
    return true;
}

// The low latency PortAudio gives the mapper (a pcm of the server while one runs).
double MapperLatency(up_direction side) {
    PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    const PaHostApiInfo* apiInfo = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    for (int i = 0; apiInfo && i < apiInfo->deviceCount; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(Pa_HostApiDeviceIndexToDeviceIndex(api, i));
        if (!info || !info->name || !IsMapper(info->name)) continue;
        double latency = side == up_direction::input ? info->defaultLowInputLatency
                                                     : info->defaultLowOutputLatency;
        if (latency > 0) return latency;
    }
    return kServerLatencySeconds;
}

class AlsaWave : public up_wave_api {
  public:
    int device_count(up_direction side) override {
        std::vector<up_wave_entry> entries;
        if (host_devices(&entries) < 0) return 0;
        int count = 0;
        for (const up_wave_entry& e : entries) count += e.side == side && e.hostDeviceId >= 0;
        return count;
    }

    int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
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
        try {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (serverList_) {
                    AddServerSide(up_direction::input, entries);
                    AddServerSide(up_direction::output, entries);
                    return 0;
                }
            }
            PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
            if (api < 0) return api == paHostApiNotFound ? 0 : -1;
            const PaHostApiInfo* apiInfo = Pa_GetHostApiInfo(api);
            if (!apiInfo) return -1;
            AddAlsaSide(api, apiInfo, up_direction::input, entries);
            AddAlsaSide(api, apiInfo, up_direction::output, entries);
        } catch (const std::bad_alloc&) {
            entries->clear();
            return -1;
        }
        return 0;
    }

    bool stream_side(int32_t audioDevice, up_direction side, int channels, PaSampleFormat format,
                     up_wave_stream_side* out) override {
        const bool input = side == up_direction::input;
        if (audioDevice >= kServerDeviceBase) {
            std::string pcm;
            try {
                std::lock_guard<std::mutex> hold(mutex_);
                if (!serverList_) return false;
                if (audioDevice == (input ? kServerInputMapper : kServerOutputMapper)) {
                    pcm = pcm_;
                } else {
                    const size_t k = static_cast<size_t>(audioDevice - kServerFirstDevice);
                    if (audioDevice < kServerFirstDevice || k >= devices_.size() ||
                        devices_[k].direction != side) {
                        return false;
                    }
                    pcm = up_server_device_string(pcm_, devices_[k].name);
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
            return !pcm.empty() &&
                   HostSpecificSide(pcm, channels, format, MapperLatency(side), out);
        }
        if (!up_wave_api::stream_side(audioDevice, side, channels, format, out)) return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(audioDevice);
        const char* hw = info && info->name ? HardwareAddress(info->name) : nullptr;
        if (!hw) return true;
        // The card's own formats and rates only: the plug layer converts what it lacks.
        try {
            std::string plug = std::string("plug") + std::string(hw, std::strlen(hw) - 1);
            return HostSpecificSide(plug, channels, format, out->parameters.suggestedLatency, out);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void refresh() override {
        std::vector<up_pulse_device> devices;
        bool pipewire = false;
        // A server that answers badly still owns the hardware: its list is then empty.
        const bool server = up_pulse_devices(&devices, &pipewire) <= 0;
        const char* pcm = server ? ServerPcm(pipewire) : "";
        std::lock_guard<std::mutex> hold(mutex_);
        serverList_ = server;
        pcm_ = pcm;
        devices_.swap(devices);
    }

    const char* list_kind() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return serverList_ ? "sound server" : "ALSA";
    }

    void note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) override {
        if (notes_.note(stream, inputDevice, outputDevice)) up_pulse_library_streams(1);
    }

    void forget_stream(const void* stream) override {
        if (notes_.forget(stream)) up_pulse_library_streams(-1);
    }

    int stream_kind(const void* stream) override {
        std::pair<int32_t, int32_t> devices;
        if (!notes_.lookup(stream, &devices)) return UP_WAVE_STREAM_UNKNOWN;
        if (devices.first >= kServerDeviceBase || devices.second >= kServerDeviceBase) {
            return UP_WAVE_STREAM_LISTED;
        }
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

    // One side of the server's list: the mapper (the server's default), then its devices.
    void AddServerSide(up_direction side, std::vector<up_wave_entry>* entries) const {
        const bool input = side == up_direction::input;
        up_wave_entry mapper{};
        up_cut_wave_name(kMapperName, std::strlen(kMapperName), mapper.name);
        mapper.side = side;
        (input ? mapper.maxInputChannels : mapper.maxOutputChannels) = 2;
        mapper.hostDeviceId = UP_WAVE_MAPPER;
        mapper.audioDevice = input ? kServerInputMapper : kServerOutputMapper;
        entries->push_back(mapper);
        int32_t nextId = 0;
        for (size_t k = 0; k < devices_.size(); ++k) {
            const up_pulse_device& d = devices_[k];
            if (d.direction != side) continue;
            up_wave_entry entry{};
            up_cut_wave_name(d.description.c_str(), d.description.size(), entry.name);
            entry.side = side;
            const int32_t channels = d.channels > 0 ? static_cast<int32_t>(d.channels) : 2;
            (input ? entry.maxInputChannels : entry.maxOutputChannels) = channels;
            entry.hostDeviceId = nextId++;
            entry.audioDevice = kServerFirstDevice + static_cast<int32_t>(k);
            entries->push_back(entry);
        }
    }

    up_stream_notes notes_;
    std::mutex mutex_;
    // The list as the last refresh found it.
    bool serverList_ = false;
    std::string pcm_;
    std::vector<up_pulse_device> devices_;
};

}  // namespace

up_wave_api& up_wave_platform() {
    static AlsaWave* wave = new AlsaWave;  // never destroyed: streams may close during exit
    return *wave;
}

void up_cut_wave_name(const char* text, size_t length, char (&out)[UP_WAVE_NAME_CAPACITY]) {
    std::memset(out, 0, sizeof out);
    if (length > UP_WAVE_NAME_CAPACITY - 1) {
        length = UP_WAVE_NAME_CAPACITY - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(out, text, length);
}

std::string up_server_device_string(const std::string& pcm, const std::string& name) {
    if (name.empty()) return "";
    std::string value;
    bool plain = true;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "";
        plain = plain && (std::isalnum(u) || std::strchr("._-+@", c));
    }
    if (plain) {
        value = name;
    } else {
        value = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') value += '\\';
            value += c;
        }
        value += "\"";
    }
    return pcm + (pcm == "pipewire" ? ":NODE=" : ":DEVICE=") + value;
}
