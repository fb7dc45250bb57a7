/*
 * Plays the platform's wave device list from memory. SetDevices fills two views of the same
 * devices: the host list, and the names by id for each side. Streams are noted with list indexes,
 * and stream_devices turns these back into wave ids through the host list, so both views must
 * agree. The overridden methods take the recursive mutex; IndexOf does not, so its caller must
 * keep the list from changing.
 */
#include "fakes/fake_wave.h"

#include <cstring>

namespace {
using Hold = std::lock_guard<std::recursive_mutex>;

// The entry starts zeroed and at most capacity - 1 characters are copied, so a long name is cut
// but still ends in a zero.
up_wave_entry Entry(const std::string& name, up_direction side, int32_t channels, int32_t id,
                    int32_t audioDevice) {
    up_wave_entry e{};
    std::strncpy(e.name, name.c_str(), UP_WAVE_NAME_CAPACITY - 1);
    e.side = side;
    e.maxInputChannels = side == up_direction::input ? channels : 0;
    e.maxOutputChannels = side == up_direction::output ? channels : 0;
    e.hostDeviceId = id;
    e.audioDevice = audioDevice;
    return e;
}
}  // namespace

void FakeWaveApi::SetDevices(const std::vector<FakeWaveDevice>& inputs,
                             const std::vector<FakeWaveDevice>& outputs) {
    Hold hold(mutex);
    entries.clear();
    inputNames.clear();
    outputNames.clear();
    auto addSide = [this](up_direction side, const std::string& mapper,
                          const std::vector<FakeWaveDevice>& devices,
                          std::vector<std::string>& names) {
        // The size is read before the entry is added and so equals its own list index. With two
        // inputs, the input mapper is 0, the inputs 1 and 2, the output mapper 3 and the first
        // output 4, with id 0.
        entries.push_back(Entry(mapper, side, 2, UP_WAVE_MAPPER, int32_t(entries.size())));
        for (size_t id = 0; id < devices.size(); ++id) {
            entries.push_back(Entry(devices[id].name, side, devices[id].channels, int32_t(id),
                                    int32_t(entries.size())));
            names.push_back(devices[id].name);
        }
    };
    addSide(up_direction::input, inputMapperName, inputs, inputNames);
    addSide(up_direction::output, outputMapperName, outputs, outputNames);
}

// Listed names may have been cut, so searching for a full name longer than the capacity allows
// gives -1.
int FakeWaveApi::IndexOf(up_direction side, const std::string& name) const {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].side == side && name == entries[i].name) return int(i);
    }
    return -1;
}

int FakeWaveApi::device_count(up_direction side) {
    Hold hold(mutex);
    return int(side == up_direction::input ? inputNames.size() : outputNames.size());
}

// The buffer is cleared first, so each failure leaves an empty name. A failure set for this side
// and id wins even over a valid device or the mapper.
int FakeWaveApi::device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) {
    Hold hold(mutex);
    std::memset(name, 0, sizeof name);
    auto failure = nameFailures.find({side, id});
    if (failure != nameFailures.end()) return failure->second;
    const std::vector<std::string>& names = side == up_direction::input ? inputNames : outputNames;
    std::string text;
    if (id == UP_WAVE_MAPPER) {
        text = side == up_direction::input ? inputMapperName : outputMapperName;
    } else if (id >= 0 && size_t(id) < names.size()) {
        text = names[id];
    } else {
        return UP_WAVE_FAILED;
    }
    std::strncpy(name, text.c_str(), UP_WAVE_NAME_CAPACITY - 1);
    return UP_WAVE_OK;
}

int FakeWaveApi::host_devices(std::vector<up_wave_entry>* out) {
    Hold hold(mutex);
    out->clear();
    if (hostDevicesResult != 0) return hostDevicesResult;
    *out = entries;
    return 0;
}

void FakeWaveApi::note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) {
    Hold hold(mutex);
    // Noting a stream again replaces its devices.
    if (stream) streams[stream] = {inputDevice, outputDevice};
}

void FakeWaveApi::forget_stream(const void* stream) {
    Hold hold(mutex);
    streams.erase(stream);
}

// A kind set by the test wins, even for a stream that was never noted.
int FakeWaveApi::stream_kind(const void* stream) {
    Hold hold(mutex);
    auto kind = streamKinds.find(stream);
    if (kind != streamKinds.end()) return kind->second;
    return streams.count(stream) ? UP_WAVE_STREAM_LISTED : UP_WAVE_STREAM_UNKNOWN;
}

// A negative index stands for no device on that side and gives UP_WAVE_MAPPER with success. In the
// layout above, output index 4 gives id 0, while index 4 as an input fails because the side must
// match too. If the input fails, the output id is not written.
bool FakeWaveApi::stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) {
    Hold hold(mutex);
    auto it = streams.find(stream);
    if (it == streams.end()) return false;
    auto idOf = [this](up_direction side, int32_t device, int32_t* id) {
        *id = UP_WAVE_MAPPER;
        if (device < 0) return true;
        for (const up_wave_entry& e : entries) {
            if (e.side == side && e.audioDevice == device) {
                *id = e.hostDeviceId;
                return true;
            }
        }
        return false;
    };
    return idOf(up_direction::input, it->second.first, inputId) &&
           idOf(up_direction::output, it->second.second, outputId);
}
