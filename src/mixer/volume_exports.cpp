#include "tonvela.h"

extern "C" {

TONVELA_API int GetVolumeMax(void) { return TV_VOLUME_MAX; }

}  // extern "C"
