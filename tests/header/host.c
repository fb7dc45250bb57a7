/* A host of the C API: it includes only tonvela.h and uses its types as a softphone would. */
#include "tonvela.h"

/* The library's strings are UTF-16 whatever the platform's wide character is. */
typedef char tv_char16_is_16_bits[sizeof(TvChar16) == 2 ? 1 : -1];

static int (*const open_module)(TvWindow) = InitPhoneAudModule;

int start(void) {
    static const TvChar16 name[] = {'Q', 0};
    int error = 0;
    TvPlayer* player;
    if (open_module(0) != 1) return TV_ERR_FAILED;
    if (PhoneSetDeviceProp(name) != TV_OK) return TV_ERR_NOT_HANDSET;
    player = PhoneOpenSoundFile(name, 0, &error, 0);
    if (player) PhoneStopPlay(player);
    UninitPhoneAudModule();
    return error;
}
