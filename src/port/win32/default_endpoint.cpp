/*
 * Changes the system's default audio endpoint through a COM object whose interface and method
 * position depend on the Windows version. SwitchDefaultEndpoint drives the rest: it reads the
 * version, picks the matching variant, creates the object from that variant's class and interface
 * ids, then calls through its method table. A step that fails ends the attempt quietly, so callers
 * cannot tell whether the default changed.
 */
#include "port/win32/default_endpoint.h"

#include <mmdeviceapi.h>

#include "port/win32/com.h"

namespace win32 {
namespace {
// {294935CE-F637-4E7C-A41B-AB255460B862}, {568B9108-44BF-40B4-9006-86AFE5B5A620}
const EndpointSetterVariant kSetter60 = {
    {0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}},
    {0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}},
    12};
// {870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}, {F8679F50-850A-41CF-9C72-430F290290C8}
const EndpointSetterVariant kSetter61 = {
    {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}},
    {0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}},
    13};

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
using SetDefaultFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, LPCWSTR endpointId, ERole role);
}  // namespace

bool ReadSystemVersion(DWORD& major, DWORD& minor) {
    // GetVersionExA reports 6.2 on every later system to a host without a compatibility
    // manifest; the kernel's own answer is not shimmed.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll) return false;
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!rtlGetVersion) return false;
    OSVERSIONINFOW info{};
    // RtlGetVersion reads this size to learn which structure it was given, so it must be set
    // before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion(&info) != 0) return false;
    major = info.dwMajorVersion;
    minor = info.dwMinorVersion;
    return true;
}

const EndpointSetterVariant* ChooseEndpointSetter(DWORD major, DWORD minor) {
    if (major == 6 && minor == 0) return &kSetter60;
    // The major test stands apart because minor restarts: 10.0 has minor 0 and would fail `minor
    // >= 1` alone. 5.1 passes neither half and gets null.
    if (major > 6 || (major == 6 && minor >= 1)) return &kSetter61;
    return nullptr;
}

void SwitchDefaultEndpoint(const wchar_t* endpointId) {
    if (!endpointId) return;
    DWORD major = 0, minor = 0;
    if (!ReadSystemVersion(major, minor)) return;
    const EndpointSetterVariant* variant = ChooseEndpointSetter(major, minor);
    if (!variant) return;
    // Declared before `setter`, so the object is released before this is destroyed.
    ScopedComInit com;
    if (!com.usable()) return;
    ComPtr<IUnknown> setter;
    if (FAILED(CoCreateInstance(variant->clsid, nullptr, CLSCTX_ALL, variant->iid,
                                setter.put_void())) ||
        !setter)
        return;
    // The interface has no public declaration: call its method by its place in the table.
    void** table = *reinterpret_cast<void***>(setter.get());
    // Slot 13 is the fourteenth pointer, 104 bytes into a 64-bit table. A wrong slot would call
    // some other method with these arguments.
    auto setDefault = reinterpret_cast<SetDefaultFn>(table[variant->slot]);
    setDefault(setter.get(), endpointId, eMultimedia);
}

}  // namespace win32
