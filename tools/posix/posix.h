// Between the POSIX files of the tool.
#pragma once

#include "platform.h"

namespace cli {

// The descriptor that is readable while the window holds messages; -1 without a window.
int WindowFd(const HostWindow& window);

}  // namespace cli
