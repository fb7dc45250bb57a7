// Helpers of the Wine lane's tests on the audio rig: the rig's endpoints as Wine shows them, Wine's
// system defaults, and the stand-in for the system's policy object.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "port/endpoints.h"

namespace wine_test {

// The rig's server is what winepulse shows; without it the tests that need it skip.
inline bool RigPresent() {
    const char* server = std::getenv("PULSE_SERVER");
    return server && *server;
}

// The id of the active endpoint with this friendly name, or empty.
inline std::wstring EndpointIdByName(const wchar_t* name) {
    std::vector<up_endpoint_info> endpoints;
    if (up_endpoints().active_endpoints(&endpoints) != 0) return L"";
    for (const up_endpoint_info& e : endpoints) {
        if (e.hasFriendlyName && e.friendlyName == name) return e.id;
    }
    return L"";
}

// Wine's system default endpoints, which it keeps in the registry by endpoint id; put back to
// Wine's own choice when the object goes.
class WineDefaults {
  public:
    WineDefaults() { Clear(); }
    ~WineDefaults() { Clear(); }
    WineDefaults(const WineDefaults&) = delete;
    WineDefaults& operator=(const WineDefaults&) = delete;
    bool Set(up_direction flow, const std::wstring& id) {
        return !id.empty() &&
               RegSetKeyValueW(HKEY_CURRENT_USER, kKey, Value(flow), REG_SZ, id.c_str(),
                               static_cast<DWORD>((id.size() + 1) * sizeof(wchar_t))) == 0;
    }
    static std::wstring Current(up_direction flow) {
        up_text16 id;
        return up_endpoints().default_endpoint(flow, &id) == 0 ? id : L"";
    }

  private:
    static constexpr const wchar_t* kKey = L"Software\\Wine\\Drivers\\winepulse.drv";
    static const wchar_t* Value(up_direction flow) {
        return flow == up_direction::input ? L"DefaultInput" : L"DefaultOutput";
    }
    static void Clear() {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"DefaultOutput");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"DefaultInput");
    }
};

inline const wchar_t* const kClassKeys[] = {
    L"CLSID\\{294935CE-F637-4E7C-A41B-AB255460B862}",
    L"CLSID\\{870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}",
};

inline std::wstring FakeServerPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"fake_policy.dll";
}

// Registers the fake server under both class ids for the test's lifetime. (Wine looks class
// ids up in the machine's classes only, not in the user's.)
class FakePolicyRegistration {
  public:
    FakePolicyRegistration() {
        module_ = LoadLibraryW(FakeServerPath().c_str());  // kept loaded to read its record
        std::wstring path = FakeServerPath();
        for (const wchar_t* key : kClassKeys) {
            std::wstring server = std::wstring(key) + L"\\InprocServer32";
            ok_ = ok_ &&
                  RegSetKeyValueW(HKEY_CLASSES_ROOT, server.c_str(), nullptr, REG_SZ, path.c_str(),
                                  static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == 0 &&
                  RegSetKeyValueW(HKEY_CLASSES_ROOT, server.c_str(), L"ThreadingModel", REG_SZ,
                                  L"Both", 5 * sizeof(wchar_t)) == 0;
        }
    }
    ~FakePolicyRegistration() {
        for (const wchar_t* key : kClassKeys) RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
        if (module_) FreeLibrary(module_);
    }
    FakePolicyRegistration(const FakePolicyRegistration&) = delete;
    FakePolicyRegistration& operator=(const FakePolicyRegistration&) = delete;
    bool ok() const { return ok_ && module_; }

    struct Call {
        int calls = 0, slot = -1, role = -1;
        long live = -1;
        std::wstring id;
    };
    Call Last() const {
        using Fn = int (*)(int*, wchar_t*, int, int*, long*);
        auto fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "FakePolicyLastCall")));
        Call c;
        wchar_t id[512];
        if (fn) c.calls = fn(&c.slot, id, 512, &c.role, &c.live);
        if (fn) c.id = id;
        return c;
    }

  private:
    HMODULE module_ = nullptr;
    bool ok_ = true;
};

}  // namespace wine_test
