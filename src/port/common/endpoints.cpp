// up_endpoints(): the installed test double, else the platform's services.
#include <atomic>

#include "port/common/os_endpoints.h"

namespace {
std::atomic<up_endpoint_services*> g_installed{nullptr};
}  // namespace

up_endpoint_services& up_endpoints() {
    up_endpoint_services* services = g_installed.load(std::memory_order_acquire);
    return services ? *services : up_os_endpoints();
}

up_endpoint_services* up_endpoints_install(up_endpoint_services* services) {
    return g_installed.exchange(services);
}
