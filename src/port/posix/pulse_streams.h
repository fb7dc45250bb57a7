// What the endpoint layer over the sound server needs to know of the module's own streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/direction.h"

// The module opened (+1) or closed (-1) a stream: while one is open, the module's streams are
// kept on the device they were linked to. Bounded like every call to the server.
void up_pulse_library_streams(int delta);

// Counts the server's signs of a changed device set: a sink, source or card added or removed,
// and every connection made or lost. Connects first when there is no connection, so a server
// that came back counts at once. With `settle`, one round trip first, so every sign the server sent
// before the call is counted. Bounded like every call to the server.
uint64_t up_pulse_device_generation(bool settle = true);

// A sink (output) or a non-monitor source (input) of the server.
struct up_pulse_device {
    up_direction direction = up_direction::output;
    std::string name;         // the server's name, unique among sinks and sources
    std::string description;  // what the user sees; the name when the server gives none
    uint32_t channels = 0;
};
// The server's sources, then its sinks, each in the server's order: 0 and the list; 1 when no
// server answers; -1 when it failed to answer. *pipewire says whether the server is PipeWire's.
// Bounded like every call to the server.
int up_pulse_devices(std::vector<up_pulse_device>* devices, bool* pipewire);
