// A small in-memory system for the mixer and volume tests: a handset and a built-in device, each
// with a render and a capture endpoint, the built-in ones being the system defaults, and a host
// API list whose first output device is the built-in one.
#pragma once

#include <string>

#include "devices/endpoint_catalogue.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_wave.h"
#include "support/rig.h"

constexpr const char* kHandsetWave = tvtest::kHandsetDevice;
constexpr const char* kBuiltinWave = tvtest::kBuiltinDevice;

// Installs the services and the device list for the life of the object; the catalogue is built
// afresh from them on first use and freed again at the end.
class VolumeWorld {
  public:
    VolumeWorld() {
        FreeEndpointCatalogue();
        services.Add(u"tv_builtin", up_direction::output, u"Built-in Audio Analog Stereo");
        services.Add(u"tv_builtin_mic", up_direction::input, u"Built-in Audio Microphone");
        services.Add(u"tv_handset", up_direction::output, u"QUIVEK USB PHONE Analog Stereo");
        services.Add(u"tv_handset_mic", up_direction::input, u"QUIVEK USB PHONE Mono");
        services.renderDefault = u"tv_builtin";
        services.captureDefault = u"tv_builtin_mic";
        wave.SetDevices({{kHandsetWave}, {kBuiltinWave}}, {{kBuiltinWave}, {kHandsetWave}});
    }
    ~VolumeWorld() { FreeEndpointCatalogue(); }
    VolumeWorld(const VolumeWorld&) = delete;
    VolumeWorld& operator=(const VolumeWorld&) = delete;

    // Notes `stream` as a stream of the list on the named devices (null: no such side).
    void NoteStream(const void* stream, const char* input, const char* output) {
        wave.note_stream(stream, input ? wave.IndexOf(up_direction::input, input) : -1,
                         output ? wave.IndexOf(up_direction::output, output) : -1);
    }
    FakeEndpoint& Endpoint(const up_text16& id) { return *services.Find(id); }

    FakeEndpointServices services;
    FakeWaveApi wave;

  private:
    ScopedEndpointServices installServices_{services};
    ScopedWaveApi installWave_{wave};
};
