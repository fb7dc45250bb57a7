// Whether the set of audio devices may have changed: a generation number that moves on at every
// sign of a change the platform sees (sound cards or the audio configuration changed, the sound
// server added or removed a device or was reconnected; on Windows the endpoint notifications)
// and after up_device_set_invalidate, and only then.
#pragma once

#include <cstdint>

// How a look treats the sound server's signs: `settled` first makes sure every sign the server
// sent before the look has been counted (one call to it), so a change made just before is seen;
// `so_far` takes the signs that have come and asks the server nothing (the idle poll's look: a
// sign still on its way is counted at the next one).
enum class up_device_look { settled, so_far };

// The current generation. Cheap; never blocks for longer than one call to the sound server.
uint64_t up_device_set_generation(up_device_look look = up_device_look::settled);

// Whether the set may have changed since `generation` was read.
bool up_device_set_changed_since(uint64_t generation,
                                 up_device_look look = up_device_look::settled);

// A sign the platform cannot see (a stream on a listed device failed to open): the next look
// answers "changed".
void up_device_set_invalidate();
