// The inert class's members as an MSVC-built host calls them: its constructor hands `this` back
// in the result register, which the compiler's own constructor does not. src/exports.list exports
// these under the MSVC names.
#include <new>

#include "tonvela.h"

extern "C" CTonvela* TvInertMsvcConstruct(CTonvela* self) {
    return new (self) CTonvela;
}

extern "C" CTonvela* TvInertMsvcAssign(CTonvela* self, const CTonvela* other) {
    return &(*self = *other);
}
