// The devices each of the module's streams was opened on, as its opener noted them: what a
// platform answers from where its audio library cannot tell which devices a stream is on.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "port/wave.h"

class up_stream_notes {
  public:
    // Records the stream's devices (-1 for a side it lacks); true when it was not noted before.
    bool note(const void* stream, int32_t inputDevice, int32_t outputDevice);
    // True when the stream was noted.
    bool forget(const void* stream);
    // The noted devices, input first; false when the stream was not noted.
    bool lookup(const void* stream, std::pair<int32_t, int32_t>* devices);
    // The host API of a device the stream was noted on; false when not noted or not known.
    bool host_api(const void* stream, PaHostApiTypeId* type);
    // The wave ids of the noted devices, through the pairing of `wave`'s list with the audio
    // library's devices; false when the stream was not noted or a device is not on the list.
    bool wave_ids(const void* stream, up_wave_api& wave, int32_t* inputId, int32_t* outputId);

  private:
    std::mutex mutex_;
    std::map<const void*, std::pair<int32_t, int32_t>> streams_;
};
