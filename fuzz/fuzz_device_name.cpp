// The handset-name check on arbitrary UTF-16 names: only the exact handset name is accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tonvela.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<TvChar16> name(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(name.data(), data, size / 2 * 2);
    static const char16_t kHandset[] = u"QUIVEK USB PHONE";
    const bool exact = name.size() * sizeof(TvChar16) >= sizeof kHandset &&
                       std::memcmp(name.data(), kHandset, sizeof kHandset) == 0;

    if (InitPhoneAudModule(nullptr) != 1) std::abort();
    int r = PhoneSetDeviceProp(name.data());
    if (r != (exact ? 0 : TV_ERR_NOT_HANDSET)) std::abort();
    // A rejected name has uninitialised the module.
    if (!exact && PausePlay(nullptr) != TV_ERR_STATE) std::abort();
    UninitPhoneAudModule();
    return 0;
}
