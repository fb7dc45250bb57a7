#include "devices/handset_preference.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "devices/device_flags.h"
#include "devices/endpoint_catalogue.h"
#include "devices/library_lock.h"
#include "port/endpoints.h"

namespace {
// Counts requests, whether or not the endpoint services carried them out.
std::atomic<uint64_t> g_switches{0};

bool Contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// The friendly name of the system default endpoint of one flow, or null. A record counts only
// when its id really is the default: index 0 also stands for "no default".
const char* DefaultEndpointName(const EndpointCatalogue* catalogue, up_direction flow) {
    if (!catalogue || catalogue->recordCount == 0) return nullptr;
    bool capture = flow == up_direction::input;
    const TvChar16* id = capture ? catalogue->captureDefaultId : catalogue->renderDefaultId;
    int32_t index = capture ? catalogue->captureDefaultIndex : catalogue->renderDefaultIndex;
    if (id[0] == 0 || index < 0 || static_cast<uint32_t>(index) >= catalogue->recordCount) {
        return nullptr;
    }
    const EndpointRecord& record = catalogue->records[index];
    if (std::memcmp(record.endpointId, id, sizeof record.endpointId) != 0) return nullptr;
    return record.friendlyName.get();
}

int32_t MatchSide(up_direction side, const char* defaultName) {
    if (!defaultName) return -1;
    int count = up_wave_device_count(side);
    for (int32_t id = 0; id < count; ++id) {
        char name[UP_WAVE_NAME_CAPACITY];
        int rc = up_wave_device_name(side, id, name);
        if (rc == UP_WAVE_NOMEM) break;
        if (rc != UP_WAVE_OK) continue;
        if (Contains(defaultName, name)) return id;
    }
    return -1;
}

bool HasChannels(const up_wave_entry& entry, up_direction direction) {
    return direction == up_direction::input ? entry.maxInputChannels > 0
                                            : entry.maxOutputChannels > 0;
}

void ChooseSide(HostDeviceChoice& choice, up_direction side, int32_t preferredId, int32_t* out) {
    *out = -1;
    for (size_t i = 0; i < choice.entries.size(); ++i) {
        const up_wave_entry& entry = choice.entries[i];
        if (entry.side != side) continue;
        if (*out < 0) *out = static_cast<int32_t>(i);
        if (preferredId >= 0 && entry.hostDeviceId == preferredId) {
            *out = static_cast<int32_t>(i);
            return;
        }
    }
}
}  // namespace

PreferredDevices MatchSystemDefaultDevices() {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    const EndpointCatalogue* catalogue = CurrentEndpointCatalogue();
    PreferredDevices preferred;
    preferred.preferredInputId =
        MatchSide(up_direction::input, DefaultEndpointName(catalogue, up_direction::input));
    preferred.preferredOutputId =
        MatchSide(up_direction::output, DefaultEndpointName(catalogue, up_direction::output));
    return preferred;
}

void ChooseDefaultDevices(HostDeviceChoice& choice, const PreferredDevices& preferred) {
    ChooseSide(choice, up_direction::input, preferred.preferredInputId, &choice.defaultInputDevice);
    ChooseSide(choice, up_direction::output, preferred.preferredOutputId,
               &choice.defaultOutputDevice);
}

int ApplyHandsetRule(const HostDeviceChoice& choice, up_direction direction) {
    bool input = direction == up_direction::input;
    int32_t current = input ? choice.defaultInputDevice : choice.defaultOutputDevice;
    const std::vector<up_wave_entry>& entries = choice.entries;
    const int32_t count = static_cast<int32_t>(entries.size());

    int32_t handset = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (Contains(entries[i].name, kHandsetDeviceString) && HasChannels(entries[i], direction)) {
            handset = i;
            break;
        }
    }
    if (handset < 0) return -1;

    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    if (handset == current) {
        int32_t alternative = -1;
        for (int32_t j = handset + 1; j < count; ++j) {
            if (entries[j].hostDeviceId != UP_WAVE_MAPPER) {
                alternative = j;
                break;
            }
        }
        if (alternative < 0 || !HasChannels(entries[alternative], direction)) return -1;
        int32_t endpointFlag = input ? g_defaultOutputFlag.load() : g_defaultInputFlag.load();
        if (endpointFlag == 1) {
            SwitchSystemDefaultEndpoint(FindEndpointId(entries[alternative].name, direction));
        }
        int32_t currentFlag = input ? g_curInputFlag.load() : g_curOutputFlag.load();
        return currentFlag > 0 ? alternative : -1;
    }
    int32_t endpointFlag = input ? g_defaultOutputFlag.load() : g_defaultInputFlag.load();
    if (endpointFlag == 0) {
        SwitchSystemDefaultEndpoint(FindEndpointId(entries[handset].name, direction));
    }
    int32_t currentFlag = input ? g_curInputFlag.load() : g_curOutputFlag.load();
    return currentFlag > 0 ? -1 : handset;
}

void SwitchSystemDefaultEndpoint(const TvChar16* id) {
    if (!id) return;
    // The catalogue is not updated here: it keeps the default ids it was built with.
    ++g_switches;
    up_endpoints().set_default_endpoint(id);
}

uint64_t SystemDefaultSwitches() {
    return g_switches;
}

int InitialiseHostDevices(HostDeviceChoice* choice) {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    choice->entries.clear();
    choice->defaultInputDevice = choice->defaultOutputDevice = -1;
    BuildEndpointCatalogue();
    PreferredDevices preferred = MatchSystemDefaultDevices();
    int rc = up_wave_host_devices(&choice->entries);
    if (rc < 0) {
        choice->entries.clear();
        return rc;
    }
    ChooseDefaultDevices(*choice, preferred);
    const int32_t count = static_cast<int32_t>(choice->entries.size());
    int32_t r = ApplyHandsetRule(*choice, up_direction::input);
    if (r >= 0 && r < count && HasChannels(choice->entries[r], up_direction::input)) {
        choice->defaultInputDevice = r;
    }
    r = ApplyHandsetRule(*choice, up_direction::output);
    if (r >= 0 && r < count && HasChannels(choice->entries[r], up_direction::output)) {
        choice->defaultOutputDevice = r;
    }
    return 0;
}
