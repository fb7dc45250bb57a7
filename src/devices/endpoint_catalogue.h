// The process's list of the system's active audio endpoints, taken afresh at an initialisation
// of the audio library unless the device set and the defaults are those of the last one: the
// friendly names behind the system defaults, and which endpoint belongs to a device name.
//
// There is one catalogue, reached through CurrentEndpointCatalogue(). Every function here takes
// AudioLibraryMutex() itself; a caller that reads the catalogue or keeps a text from it holds
// that mutex for as long as it does, since a playback or recording thread may free the catalogue
// when it terminates the audio library.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <memory>

#include "port/endpoints.h"
#include "tonvela.h"

constexpr int kEndpointIdCapacity = 512;    // at most 511 units and a terminator
constexpr int kFriendlyNameCapacity = 513;  // at most 511 bytes and a terminator
constexpr int kCatalogueNoMemory = paInsufficientMemory;
constexpr int kCatalogueNoServices = paUnanticipatedHostError;  // unusable on this thread
constexpr int kCatalogueServiceFailed = paInternalError;        // a service call failed

struct EndpointRecord {
    TvChar16 endpointId[kEndpointIdCapacity] = {};
    up_direction dataFlow = up_direction::output;  // also when the endpoint does not say
    std::unique_ptr<char[]> friendlyName;          // kFriendlyNameCapacity bytes, system code page
};

struct EndpointCatalogue {
    uint32_t recordCount = 0;
    TvChar16 renderDefaultId[kEndpointIdCapacity] = {};  // empty: no default render endpoint
    TvChar16 captureDefaultId[kEndpointIdCapacity] = {};
    int32_t captureDefaultIndex = 0;  // the record whose id is captureDefaultId; 0 when none is
    int32_t renderDefaultIndex = 0;
    std::unique_ptr<EndpointRecord[]> records;  // in the services' enumeration order
    uint64_t serial = 0;                        // which build this is; never 0
};

// 0 built; 1 a catalogue exists already (it is kept as it is); kCatalogueNoServices,
// kCatalogueNoMemory or kCatalogueServiceFailed, and then there is no catalogue.
int BuildEndpointCatalogue();
// Frees the catalogue, and the one put aside: 0, or -1 when there was no current one.
int FreeEndpointCatalogue();
// Puts the current catalogue aside (there is then none current) for ReinstateEndpointCatalogue;
// one put aside before is freed.
void SetEndpointCatalogueAside();
// Makes the catalogue of this serial current, the one put aside or the current one, and frees
// the other: false, and nothing changed, when neither is that build.
bool ReinstateEndpointCatalogue(uint64_t serial);
// Whether the current catalogue's defaults are the services' default endpoints now; false when
// there is no catalogue or the services cannot tell.
bool EndpointCatalogueDefaultsCurrent();
// The process's catalogue, or null. Read it only while holding AudioLibraryMutex().
const EndpointCatalogue* CurrentEndpointCatalogue();

// The id of the first record, in catalogue order, whose friendly name contains `deviceName`
// (byte-wise, case-sensitive) and whose flow is `flow`. Builds the catalogue first when there is
// none. Null when nothing fits or the build fails. The text lives as long as the catalogue: use
// it only while holding AudioLibraryMutex().
const TvChar16* FindEndpointId(const char* deviceName, up_direction flow);
// The same, copied into `id` under the mutex (empty when nothing fits): safe to keep.
bool FindEndpointIdCopy(const char* deviceName, up_direction flow,
                        TvChar16 (&id)[kEndpointIdCapacity]);
