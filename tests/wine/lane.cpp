// The Wine lane as a lane of the shared cases under tests/contract.
#include <windows.h>

#include "../contract/lane.h"

namespace contract {
const Lane& ThisLane() {
    static const Lane lane{"windows", GetACP() == 1252 ? CodePage::Ansi1252 : CodePage::Unknown};
    return lane;
}
}  // namespace contract
