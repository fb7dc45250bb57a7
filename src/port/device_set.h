// Whether the set of audio devices may have changed: a generation number that moves on at every
// sign of a change the platform sees (sound cards or the audio configuration changed, the sound
// server added or removed a device or was reconnected; on Windows the endpoint notifications)
// and after up_device_set_invalidate, and only then.
#pragma once

#include <cstdint>

// The current generation. Cheap; never blocks for longer than one call to the sound server.
uint64_t up_device_set_generation();

// Whether the set may have changed since `generation` was read.
bool up_device_set_changed_since(uint64_t generation);

// A sign the platform cannot see (a stream on a listed device failed to open): the next look
// answers "changed".
void up_device_set_invalidate();
