// What each platform provides under port/endpoints.h; the dispatch to an installed test double
// is the shared half in port/common.
#pragma once

#include "port/endpoints.h"

// The platform's endpoint services: one object for the life of the process, made on first use
// and never destroyed (it may hold a connection that outlives static destruction).
up_endpoint_services& up_os_endpoints();
