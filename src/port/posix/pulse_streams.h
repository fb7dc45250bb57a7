// What the endpoint layer over the sound server needs to know of the module's own streams.
#pragma once

// The module opened (+1) or closed (-1) a stream: while one is open, the module's streams are
// kept on the device they were linked to. Bounded like every call to the server.
void up_pulse_library_streams(int delta);

// Counts the server's signs of a changed device set: a sink, source or card added or removed,
// and every connection made or lost. Connects first when there is no connection, so a server
// that came back counts at once. Bounded like every call to the server.
uint64_t up_pulse_device_generation();
