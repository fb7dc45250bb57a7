#include "devices/endpoint_catalogue.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "devices/library_lock.h"
#include "port/endpoints.h"
#include "port/text.h"

namespace {
// The process-wide catalogue; guarded by AudioLibraryMutex().
EndpointCatalogue* g_catalogue = nullptr;
EndpointCatalogue* g_aside = nullptr;
// Counts successful builds only; it is raised before use, so the first serial is 1.
uint64_t g_builds = 0;

using Hold = std::lock_guard<AudioLibraryLock>;

// Copies at most kEndpointIdCapacity - 1 units; the rest of `out` stays zero.
void CopyId(const up_text16& id, TvChar16 (&out)[kEndpointIdCapacity]) {
    // Writes no terminator, so `out` must come in zeroed. An id of 600 units keeps its first 511.
    size_t n = id.size() < kEndpointIdCapacity - 1 ? id.size() : kEndpointIdCapacity - 1;
    for (size_t i = 0; i < n && id[i] != 0; ++i) out[i] = id[i];
}

bool SameId(const TvChar16* a, const TvChar16* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

// A name longer than the buffer keeps its longest prefix that converts, never a half pair.
void ConvertName(const up_text16& name, char* out) {
    // Starts at 511 units at most and drops one unit per failed conversion. If unit 511 of a
    // 600-unit name is the first half of a surrogate pair, the first prefix tried has 510 units.
    size_t length =
        name.size() < kFriendlyNameCapacity - 2 ? name.size() : kFriendlyNameCapacity - 2;
    char narrow[UP_NARROW_CAPACITY];
    for (; length > 0; --length) {
        TvChar16 last = name[length - 1];
        if (length < name.size() && last >= 0xD800 && last <= 0xDBFF) continue;
        up_text16 prefix = name.substr(0, length);
        if (up_text_to_narrow(prefix.c_str(), narrow)) {
            std::memcpy(out, narrow, std::strlen(narrow) + 1);
            return;
        }
    }
    out[0] = 0;
}

// Fills the defaults of one flow: 0, or the build's failure.
int TakeDefault(up_endpoint_services& services, up_direction flow,
                TvChar16 (&out)[kEndpointIdCapacity]) {
    up_text16 id;
    int rc = services.default_endpoint(flow, &id);
    if (rc < 0) return kCatalogueServiceFailed;
    if (rc == 0) CopyId(id, out);
    return 0;
}

int Build() {
    up_endpoint_services& services = up_endpoints();
    if (services.prepare_thread() < 0) return kCatalogueNoServices;

    std::unique_ptr<EndpointCatalogue> catalogue(new (std::nothrow) EndpointCatalogue);
    if (!catalogue) return kCatalogueNoMemory;
    if (int rc = TakeDefault(services, up_direction::output, catalogue->renderDefaultId)) return rc;
    if (int rc = TakeDefault(services, up_direction::input, catalogue->captureDefaultId)) return rc;

    std::vector<up_endpoint_info> endpoints;
    if (services.active_endpoints(&endpoints) < 0) return kCatalogueServiceFailed;
    if (endpoints.size() > INT32_MAX) return kCatalogueServiceFailed;

    uint32_t count = static_cast<uint32_t>(endpoints.size());
    catalogue->records.reset(new (std::nothrow) EndpointRecord[count]);
    if (!catalogue->records) return kCatalogueNoMemory;
    catalogue->recordCount = count;
    for (uint32_t j = 0; j < count; ++j) {
        const up_endpoint_info& info = endpoints[j];
        EndpointRecord& record = catalogue->records[j];
        CopyId(info.id, record.endpointId);
        if (SameId(record.endpointId, catalogue->captureDefaultId)) {
            catalogue->captureDefaultIndex = static_cast<int32_t>(j);
        }
        if (SameId(record.endpointId, catalogue->renderDefaultId)) {
            catalogue->renderDefaultIndex = static_cast<int32_t>(j);
        }
        record.friendlyName.reset(new (std::nothrow) char[kFriendlyNameCapacity]());
        if (!record.friendlyName) return kCatalogueNoMemory;
        if (info.hasFriendlyName) {
            ConvertName(info.friendlyName, record.friendlyName.get());
        } else {
            std::snprintf(record.friendlyName.get(), kFriendlyNameCapacity - 1, "baddev%u", j);
        }
        if (info.flow) record.dataFlow = *info.flow;
    }
    catalogue->serial = ++g_builds;
    g_catalogue = catalogue.release();
    return 0;
}

const TvChar16* Find(const char* deviceName, up_direction flow) {
    if (!deviceName) return nullptr;
    if (!g_catalogue && BuildEndpointCatalogue() != 0) return nullptr;
    if (!g_catalogue) return nullptr;
    for (uint32_t j = 0; j < g_catalogue->recordCount; ++j) {
        const EndpointRecord& record = g_catalogue->records[j];
        if (record.dataFlow == flow && std::strstr(record.friendlyName.get(), deviceName)) {
            return record.endpointId;
        }
    }
    return nullptr;
}
}  // namespace

int BuildEndpointCatalogue() {
    Hold hold(AudioLibraryMutex());
    if (g_catalogue) return 1;
    // The strings and vectors in the build can throw; callers get a code instead, and the
    // half-built catalogue has already been freed by its unique_ptr.
    try {
        return Build();
    } catch (const std::bad_alloc&) {
        return kCatalogueNoMemory;
    } catch (...) {
        return kCatalogueServiceFailed;
    }
}

int FreeEndpointCatalogue() {
    Hold hold(AudioLibraryMutex());
    delete g_aside;
    g_aside = nullptr;
    if (!g_catalogue) return -1;
    delete g_catalogue;
    g_catalogue = nullptr;
    return 0;
}

void SetEndpointCatalogueAside() {
    Hold hold(AudioLibraryMutex());
    // With nothing current, the catalogue already put aside is kept, so a second call in a row
    // does not lose it.
    if (!g_catalogue) return;
    delete g_aside;
    g_aside = g_catalogue;
    g_catalogue = nullptr;
}

bool ReinstateEndpointCatalogue(uint64_t serial) {
    Hold hold(AudioLibraryMutex());
    // With build 6 current and build 5 aside, serial 6 frees 5, serial 5 frees 6 and makes 5
    // current, and serial 4 changes nothing.
    if (g_catalogue && g_catalogue->serial == serial) {
        delete g_aside;
        g_aside = nullptr;
        return true;
    }
    if (!g_aside || g_aside->serial != serial) return false;
    delete g_catalogue;
    g_catalogue = g_aside;
    g_aside = nullptr;
    return true;
}

bool EndpointCatalogueDefaultsCurrent() {
    Hold hold(AudioLibraryMutex());
    if (!g_catalogue) return false;
    try {
        up_endpoint_services& services = up_endpoints();
        if (services.prepare_thread() < 0) return false;
        TvChar16 render[kEndpointIdCapacity] = {};
        TvChar16 capture[kEndpointIdCapacity] = {};
        return TakeDefault(services, up_direction::output, render) == 0 &&
               TakeDefault(services, up_direction::input, capture) == 0 &&
               SameId(render, g_catalogue->renderDefaultId) &&
               SameId(capture, g_catalogue->captureDefaultId);
    } catch (...) {
        return false;
    }
}

const EndpointCatalogue* CurrentEndpointCatalogue() {
    Hold hold(AudioLibraryMutex());
    return g_catalogue;
}

const TvChar16* FindEndpointId(const char* deviceName, up_direction flow) {
    Hold hold(AudioLibraryMutex());
    return Find(deviceName, flow);
}

bool FindEndpointIdCopy(const char* deviceName, up_direction flow,
                        TvChar16 (&id)[kEndpointIdCapacity]) {
    Hold hold(AudioLibraryMutex());
    std::memset(id, 0, sizeof id);
    const TvChar16* found = Find(deviceName, flow);
    if (!found) return false;
    std::memcpy(id, found, sizeof id);
    return true;
}
