#include "port/common/stream_notes.h"

#include <vector>

namespace {
bool IdOf(const std::vector<up_wave_entry>& entries, up_direction side, int32_t device,
          int32_t* id) {
    *id = UP_WAVE_MAPPER;
    if (device < 0) return true;
    for (const up_wave_entry& e : entries) {
        if (e.side == side && e.audioDevice == device) {
            *id = e.hostDeviceId;
            return true;
        }
    }
    return false;
}
}  // namespace

bool up_stream_notes::note(const void* stream, int32_t inputDevice, int32_t outputDevice) {
    if (!stream) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    return streams_.insert_or_assign(stream, std::make_pair(inputDevice, outputDevice)).second;
}

bool up_stream_notes::forget(const void* stream) {
    std::lock_guard<std::mutex> hold(mutex_);
    return streams_.erase(stream) != 0;
}

bool up_stream_notes::lookup(const void* stream, std::pair<int32_t, int32_t>* devices) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    *devices = it->second;
    return true;
}

bool up_stream_notes::host_api(const void* stream, PaHostApiTypeId* type) {
    std::pair<int32_t, int32_t> devices;
    if (!lookup(stream, &devices)) return false;
    // The input side wins: (3, 5) asks about 3, (-1, 5) about 5, and (-1, -1) asks about none and
    // returns false.
    PaDeviceIndex device = devices.first >= 0 ? devices.first : devices.second;
    const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    if (!api) return false;
    *type = api->type;
    return true;
}

bool up_stream_notes::wave_ids(const void* stream, up_wave_api& wave, int32_t* inputId,
                               int32_t* outputId) {
    std::pair<int32_t, int32_t> devices;
    if (!lookup(stream, &devices)) return false;
    std::vector<up_wave_entry> entries;
    if (wave.host_devices(&entries) < 0) return false;
    return IdOf(entries, up_direction::input, devices.first, inputId) &&
           IdOf(entries, up_direction::output, devices.second, outputId);
}
