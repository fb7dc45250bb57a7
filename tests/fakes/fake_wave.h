// An in-memory host API device list for unit tests, laid out as the platform lists it: each
// side's mapper entry, then its wave devices, inputs before outputs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "port/wave.h"

// One wave device as a test describes it.
struct FakeWaveDevice {
    std::string name;
    int32_t channels = 2;  // on the device's side; 0 gives an entry without channels
};

class FakeWaveApi : public up_wave_api {
  public:
    // Everything below may be changed between calls; each call takes `mutex`.
    std::recursive_mutex mutex;
    std::vector<up_wave_entry> entries;   // the host API's list
    std::vector<std::string> inputNames;  // wave devices by id, per side
    std::vector<std::string> outputNames;
    std::string inputMapperName = "Wave Mapper - Input";
    std::string outputMapperName = "Wave Mapper - Output";
    std::map<std::pair<up_direction, int32_t>, int>
        nameFailures;           // (side, id) -> UP_WAVE_* failure
    int hostDevicesResult = 0;  // non-zero: host_devices returns it
    // Streams noted by the code under test: stream -> (input device, output device).
    std::map<const void*, std::pair<int32_t, int32_t>> streams;
    std::map<const void*, int> streamKinds;  // kinds other than UP_WAVE_STREAM_LISTED

    // Lays out the list and the wave devices from the descriptions: the input mapper (list index
    // 0), the inputs, the output mapper, the outputs; each entry's audio-library device index is
    // its list index and each wave device's id its place on its side.
    void SetDevices(const std::vector<FakeWaveDevice>& inputs,
                    const std::vector<FakeWaveDevice>& outputs);
    // The list index of the first entry of `side` with this name, or -1.
    int IndexOf(up_direction side, const std::string& name) const;

    int device_count(up_direction side) override;
    int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override;
    int host_devices(std::vector<up_wave_entry>* entries) override;
    void note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) override;
    void forget_stream(const void* stream) override;
    int stream_kind(const void* stream) override;
    bool stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) override;
};

// Installs a device list for the life of the scope and restores what was there before.
class ScopedWaveApi {
  public:
    explicit ScopedWaveApi(up_wave_api& api) : previous_(up_wave_install(&api)) {}
    ~ScopedWaveApi() { up_wave_install(previous_); }
    ScopedWaveApi(const ScopedWaveApi&) = delete;
    ScopedWaveApi& operator=(const ScopedWaveApi&) = delete;

  private:
    up_wave_api* previous_;
};
