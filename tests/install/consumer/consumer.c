/* A host built against an installed Tonvela: it uses only the public header and the shared
 * library, and calls the exports that need no audio device. It prints the path of the library
 * it loaded, so the caller can tell an installed copy from another one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "tonvela.h"

static int failures;

static void expect(int got, int want, const char* what) {
    if (got != want) {
        fprintf(stderr, "%s: %d, expected %d\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    expect(GetVolumeMax(), TV_VOLUME_MAX, "GetVolumeMax");

    int playback = -1, session = -1;
    expect(GetPhoneVolume(&playback, &session), TV_ERR_STATE, "GetPhoneVolume without a module");
    expect(GetPhoneMute(), 0, "GetPhoneMute without a module");

    TvWindow window = TvWindowCreate();
    if (!window) {
        fprintf(stderr, "TvWindowCreate: null\n");
        return 1;
    }
    expect(InitPhoneAudModule(window), 1, "InitPhoneAudModule");
    expect(SetAudMessageHandle(window) == window, 1, "SetAudMessageHandle");
    /* Any other name uninitialises the module without starting its monitor. */
    expect(PhoneSetDeviceProp(u"Some Other Phone"), TV_ERR_NOT_HANDSET, "PhoneSetDeviceProp");
    expect(GetPhoneVolume(&playback, &session), TV_ERR_STATE, "GetPhoneVolume after -17");
    expect(InitPhoneAudModule(window), 1, "InitPhoneAudModule again");
    int error = 0;
    expect(PhoneOpenSoundFile(0, 0, &error, window) == 0, 1, "PhoneOpenSoundFile(null)");
    expect(error, TV_ERR_FAILED, "PhoneOpenSoundFile(null)'s error");
    UninitPhoneAudModule();

    TvMessage message;
    expect(TvWindowGetMessage(window, 0, &message), 0, "TvWindowGetMessage on an empty queue");
    TvWindowDestroy(window);

    Dl_info info;
    if (!dladdr((void*)&GetVolumeMax, &info) || !info.dli_fname) {
        fprintf(stderr, "dladdr: the library's path is unknown\n");
        return 1;
    }
    if (failures) return 1;
    printf("library %s\n", info.dli_fname);
    return 0;
}
