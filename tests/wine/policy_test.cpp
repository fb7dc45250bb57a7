// Switching the system default endpoint: the version gate and the policy object's slot. Wine
// has no policy object, so a test registers a small server of its own under its class ids. The
// lane runs this program under several Windows versions (TONVELA_WINE_VERSION names the one).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "port/win32/com.h"
#include "port/win32/default_endpoint.h"
#include "rig_support.h"

namespace {
using win32::ChooseEndpointSetter;
using win32::EndpointSetterVariant;
using wine_test::FakePolicyRegistration;

// Checks how a Windows version leads to a class id and a slot, and that a switch of the default
// endpoint then arrives in that slot. The choice is tested from a fixed table and the version
// reading on the running system; after that SwitchDefaultEndpoint is called first with no class
// registered, then with the fake server in place. ExpectedSlot reads the version and looks up its
// variant, so the last test fits whichever version the run has. It gives -1 both when the version
// cannot be read and when it has no variant.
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
    // The rows stand on both sides of the two changes: 5.2 has no variant, 6.0 has slot 12 and a
    // class id of its own, and 6.1 to 10.0 share slot 13 and the other class id.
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
            // A null variant is the right result here, and the checks below would dereference it.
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
    // GetVersionExA fails unless the structure's size is filled in first.
    shimmed.dwOSVersionInfoSize = sizeof shimmed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&shimmed));
#pragma GCC diagnostic pop
    // 6.3 enters by its minor number and 10.0 by its major.
    if (major > 6 || (major == 6 && minor > 2)) {
        // A host without a compatibility manifest is told 6.2 on every later system.
        EXPECT_EQ(shimmed.dwMajorVersion, 6u);
        EXPECT_EQ(shimmed.dwMinorVersion, 2u);
    }
}

TEST(PolicySwitch, WithoutThePolicyObjectNothingFails) {
    {
        // Declared before the probe, so the probe's pointer is destroyed while COM is still
        // initialised.
        win32::ScopedComInit com;
        win32::ComPtr<IUnknown> probe;
        HRESULT hr = CoCreateInstance(ChooseEndpointSetter(6, 1)->clsid, nullptr, CLSCTX_ALL,
                                      IID_IUnknown, probe.put_void());
        ASSERT_EQ(hr, REGDB_E_CLASSNOTREG) << "this prefix has a policy object of its own";
    }
    // Nothing is returned to check; the test passes when both calls come back.
    win32::SwitchDefaultEndpoint(L"{0.0.0.00000000}.{no-such-endpoint}");
    win32::SwitchDefaultEndpoint(nullptr);
}

TEST(PolicySwitch, TheIdAndTheRoleReachTheVersionsSlot) {
    FakePolicyRegistration fake;
    ASSERT_TRUE(fake.ok());
    int expectedSlot = ExpectedSlot();
    ASSERT_GT(expectedSlot, 0) << "a version without a policy object";

    win32::SwitchDefaultEndpoint(nullptr);
    // Read before the real switch, so the count of 1 below belongs to that switch alone.
    EXPECT_EQ(fake.Last().calls, 0) << "a null id reached the object";

    const wchar_t* id = L"{0.0.1.00000000}.{8f1b1e7e-6c0a-4d55-9e0c-000000000001}";
    win32::SwitchDefaultEndpoint(id);
    auto call = fake.Last();
    // If the server's export is not found, Last() reports 0 calls and leaves -1 in the numbers, so
    // these checks fail.
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.slot, expectedSlot);
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.role, 1) << "eMultimedia";
    EXPECT_EQ(call.live, 0) << "the object was not released";
}
}  // namespace
