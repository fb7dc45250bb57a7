// ALSA's part of the device set.
#pragma once

#include <cstdint>

// The cards whose control nodes `folder` (ALSA's device folder) holds, as a hash that changes
// when one is added, removed or replaced.
uint64_t up_alsa_cards_signature(const char* folder);
