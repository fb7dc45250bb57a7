// The wave functions of src/port/wave.h, routed to the installed test double or the platform's
// implementation.
#include <atomic>

#include "port/wave.h"

namespace {
std::atomic<up_wave_api*> g_installed{nullptr};

up_wave_api& Current() {
    up_wave_api* api = g_installed.load(std::memory_order_acquire);
    return api ? *api : up_wave_platform();
}
}  // namespace

up_wave_api* up_wave_install(up_wave_api* api) {
    return g_installed.exchange(api);
}

int up_wave_device_count(up_direction side) {
    return Current().device_count(side);
}

int up_wave_device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) {
    return Current().device_name(side, id, name);
}

int up_wave_host_devices(std::vector<up_wave_entry>* entries) {
    return Current().host_devices(entries);
}

void up_wave_note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) {
    Current().note_stream(stream, inputDevice, outputDevice);
}

void up_wave_forget_stream(const void* stream) {
    Current().forget_stream(stream);
}

int up_wave_stream_kind(const void* stream) {
    return Current().stream_kind(stream);
}

bool up_wave_stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) {
    return Current().stream_devices(stream, inputId, outputId);
}

bool up_wave_api::stream_side(int32_t audioDevice, up_direction side, int channels,
                              PaSampleFormat format, up_wave_stream_side* out) {
    const PaDeviceInfo* info = audioDevice < 0 ? nullptr : Pa_GetDeviceInfo(audioDevice);
    if (!info) return false;
    const bool input = side == up_direction::input;
    out->hostInfo.reset();
    out->parameters.device = audioDevice;
    out->parameters.channelCount = channels;
    out->parameters.sampleFormat = format;
    out->parameters.suggestedLatency =
        input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    out->parameters.hostApiSpecificStreamInfo = nullptr;
    return true;
}

bool up_wave_stream_side_of(int32_t audioDevice, up_direction side, int channels,
                            PaSampleFormat format, up_wave_stream_side* out) {
    return Current().stream_side(audioDevice, side, channels, format, out);
}

void up_wave_refresh() {
    Current().refresh();
}

const char* up_wave_list_kind() {
    return Current().list_kind();
}
