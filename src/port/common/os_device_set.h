// What each platform provides under port/device_set.h.
#pragma once

#include <cstdint>

#include "port/device_set.h"

// A value that differs whenever the platform saw the device set change since the last call (a
// hash of what it watches, or a counter of notifications). Called under the shared half's lock.
uint64_t up_os_device_set_signature(up_device_look look);
