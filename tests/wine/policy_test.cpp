// Switching the system default endpoint: the version gate and the policy object's slot. Wine
// has no policy object, so a test registers a small server of its own under its class ids. The
// lane runs this program under several Windows versions (TONVELA_WINE_VERSION names the one).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "port/win32/com.h"
#include "port/win32/default_endpoint.h"

namespace {
using win32::ChooseEndpointSetter;
using win32::EndpointSetterVariant;

const wchar_t* const kClassKeys[] = {
    L"CLSID\\{294935CE-F637-4E7C-A41B-AB255460B862}",
    L"CLSID\\{870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}",
};

std::wstring FakeServerPath() {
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

int ExpectedSlot() {
    DWORD major = 0, minor = 0;
    if (!win32::ReadSystemVersion(major, minor)) return -1;
    const EndpointSetterVariant* v = ChooseEndpointSetter(major, minor);
    return v ? v->slot : -1;
}

TEST(PolicyVersionGate, ChoosesTheVariantByVersion) {
    struct Case {
        DWORD major, minor;
        int slot;  // -1: no variant
        unsigned long clsidFirst;
    };
    const Case cases[] = {
        {5, 1, -1, 0},           {5, 2, -1, 0},          {6, 0, 12, 0x294935CE},
        {6, 1, 13, 0x870AF99C},  {6, 2, 13, 0x870AF99C}, {6, 3, 13, 0x870AF99C},
        {10, 0, 13, 0x870AF99C},
    };
    for (const Case& c : cases) {
        const EndpointSetterVariant* v = ChooseEndpointSetter(c.major, c.minor);
        std::string name = std::to_string(c.major) + "." + std::to_string(c.minor);
        if (c.slot < 0) {
            EXPECT_EQ(v, nullptr) << name;
            continue;
        }
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->slot, c.slot) << name;
        EXPECT_EQ(v->clsid.Data1, c.clsidFirst) << name;
    }
}

TEST(PolicyVersionGate, ReadsTheRealVersionWhereTheShimReportsAnother) {
    DWORD major = 0, minor = 0;
    ASSERT_TRUE(win32::ReadSystemVersion(major, minor));
    const char* expected = std::getenv("TONVELA_WINE_VERSION");
    if (!expected) GTEST_SKIP() << "TONVELA_WINE_VERSION names the version this run expects";
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor), expected);
    OSVERSIONINFOA shimmed{};
    shimmed.dwOSVersionInfoSize = sizeof shimmed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&shimmed));
#pragma GCC diagnostic pop
    if (major > 6 || (major == 6 && minor > 2)) {
        // A host without a compatibility manifest is told 6.2 on every later system.
        EXPECT_EQ(shimmed.dwMajorVersion, 6u);
        EXPECT_EQ(shimmed.dwMinorVersion, 2u);
    }
}

TEST(PolicySwitch, WithoutThePolicyObjectNothingFails) {
    {
        win32::ScopedComInit com;
        win32::ComPtr<IUnknown> probe;
        HRESULT hr = CoCreateInstance(ChooseEndpointSetter(6, 1)->clsid, nullptr, CLSCTX_ALL,
                                      IID_IUnknown, probe.put_void());
        ASSERT_EQ(hr, REGDB_E_CLASSNOTREG) << "this prefix has a policy object of its own";
    }
    win32::SwitchDefaultEndpoint(L"{0.0.0.00000000}.{no-such-endpoint}");
    win32::SwitchDefaultEndpoint(nullptr);
}

TEST(PolicySwitch, TheIdAndTheRoleReachTheVersionsSlot) {
    FakePolicyRegistration fake;
    ASSERT_TRUE(fake.ok());
    int expectedSlot = ExpectedSlot();
    ASSERT_GT(expectedSlot, 0) << "a version without a policy object";

    win32::SwitchDefaultEndpoint(nullptr);
    EXPECT_EQ(fake.Last().calls, 0) << "a null id reached the object";

    const wchar_t* id = L"{0.0.1.00000000}.{8f1b1e7e-6c0a-4d55-9e0c-000000000001}";
    win32::SwitchDefaultEndpoint(id);
    auto call = fake.Last();
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.slot, expectedSlot);
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.role, 1) << "eMultimedia";
    EXPECT_EQ(call.live, 0) << "the object was not released";
}
}  // namespace
