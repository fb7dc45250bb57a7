// The Linux unit tests as a lane of the shared cases under tests/contract.
#include "contract/lane.h"

namespace contract {
const Lane& ThisLane() {
    static const Lane lane{"linux", CodePage::Utf8};
    return lane;
}
}  // namespace contract
