// Making an endpoint the system default for the multimedia role, through the system's
// undocumented policy object.
#pragma once

#include <windows.h>

namespace win32 {

struct EndpointSetterVariant {
    CLSID clsid;
    IID iid;
    int slot;  // of the method (endpoint id, role), counted from 0 with IUnknown's three first
};

// The system's real version (RtlGetVersion, which no compatibility shim lowers); false when it
// cannot be read.
bool ReadSystemVersion(DWORD& major, DWORD& minor);

// The variant for a system version: 6.0 has its own; 6.1 and every later version share the 6.1
// one; null for versions before 6.0.
const EndpointSetterVariant* ChooseEndpointSetter(DWORD major, DWORD minor);

// Makes `endpointId` the default for eMultimedia where the system has the object. Nothing for a
// null id; nothing is reported.
void SwitchDefaultEndpoint(const wchar_t* endpointId);

}  // namespace win32
