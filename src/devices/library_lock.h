// The lock of the audio library's process-wide state: PortAudio's instance and device list, the
// endpoint catalogue built from them and the handset rule's choice. Below every other file of
// the devices room, so that each of them can take it without including another.
#pragma once

#include <mutex>

// Serialises initialisation, termination, the closing of a stream that may be the module's
// active stream, and a volume operation's use of that stream. Recursive; never held while a
// thread blocks on audio I/O.
std::recursive_mutex& AudioLibraryMutex();
