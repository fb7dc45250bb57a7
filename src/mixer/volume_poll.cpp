#include "core/module.h"

// The idle volume and mute poll.
void VolumeMutePoll(ModuleContext&) {}
