// The Windows audio stack prints nothing on the standard streams: nothing to quiet.
#include "port/wave.h"

void up_wave_quiet_once() {}
