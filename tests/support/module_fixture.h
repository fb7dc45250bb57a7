// The module as a host starts it, for a test: a host window of the test's own, InitPhoneAudModule
// and the handset named, then UninitPhoneAudModule at the end. On the audio rig (reset before and
// after) or on whatever fakes the test's own SetUp puts in before calling this one's.
#pragma once

#include <gtest/gtest.h>

#include "support/rig.h"
#include "tonvela.h"

namespace tvtest {

class ModuleFixture : public ::testing::Test {
  protected:
    enum Option : unsigned {
        kOnRig = 1,           // EnsureRig and ResetRig first, ResetRig after
        kNoModuleWindow = 2,  // the module is given no window: only the test's players post to it
        kStartInTest = 4,     // SetUp leaves the start to the test (StartModule)
    };
    explicit ModuleFixture(unsigned options = 0) : options_(options) {}

    void SetUp() override {
        if (options_ & kOnRig) {
            ASSERT_EQ(EnsureRig(), "");
            ResetRig();
            rigReady_ = true;
        }
        if (!(options_ & kStartInTest)) StartModule();
    }
    void TearDown() override {
        UninitPhoneAudModule();
        if (window) TvWindowDestroy(window);
        window = nullptr;
        // A test may have stopped or killed the rig's server.
        if (rigReady_) {
            ASSERT_EQ(EnsureRig(), "");
            ResetRig();
        }
    }
    void StartModule() {
        window = TvWindowCreate();
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(InitPhoneAudModule(options_ & kNoModuleWindow ? nullptr : window), 1);
        ASSERT_EQ(PhoneSetDeviceProp(kHandsetDevice16), TV_OK);
    }

    TvWindow window = nullptr;

  private:
    unsigned options_;
    bool rigReady_ = false;
};

}  // namespace tvtest
