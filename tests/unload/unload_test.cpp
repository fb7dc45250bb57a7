// A host that loads the library, runs the module, ends it and unloads it, again and again, as a
// softphone that loads its audio part per session: after the module's end nothing of the
// library runs or stays open, and a server event after the unload reaches no unloaded code. One
// that unloads without ending the module must not crash either.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "stress/resources.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {

long RssKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The exports a host looks up after loading the library.
struct Library {
    void* handle = nullptr;
    decltype(&TvWindowCreate) windowCreate = nullptr;
    decltype(&TvWindowDestroy) windowDestroy = nullptr;
    decltype(&InitPhoneAudModule) init = nullptr;
    decltype(&PhoneSetDeviceProp) setDeviceProp = nullptr;
    decltype(&GetPhoneVolume) getVolume = nullptr;
    decltype(&UninitPhoneAudModule) uninit = nullptr;

    bool Load() {
        handle = dlopen(TONVELA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        windowCreate = reinterpret_cast<decltype(windowCreate)>(dlsym(handle, "TvWindowCreate"));
        windowDestroy = reinterpret_cast<decltype(windowDestroy)>(dlsym(handle, "TvWindowDestroy"));
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "InitPhoneAudModule"));
        setDeviceProp =
            reinterpret_cast<decltype(setDeviceProp)>(dlsym(handle, "PhoneSetDeviceProp"));
        getVolume = reinterpret_cast<decltype(getVolume)>(dlsym(handle, "GetPhoneVolume"));
        uninit = reinterpret_cast<decltype(uninit)>(dlsym(handle, "UninitPhoneAudModule"));
        return windowCreate && windowDestroy && init && setDeviceProp && getVolume && uninit;
    }
    void Unload() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
};

// One session: the module on the handset, a volume read that opens the devices, maybe its end.
void Session(Library& lib, bool end) {
    TvWindow window = lib.windowCreate();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(lib.init(window), 1);
    ASSERT_EQ(lib.setDeviceProp(u"" TV_HANDSET_NAME), TV_OK);
    int playback = -1, session = -1;
    EXPECT_EQ(lib.getVolume(&playback, &session), 0);
    if (!end) return;
    lib.uninit();
    lib.windowDestroy(window);
}

class Unload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tvtest::EnsureRig(), "");
        tvtest::ResetRig();
    }
    void TearDown() override { tvtest::ResetRig(); }

    // A change on the server: every client subscribed to it hears of it.
    static void ServerEvent(double level) {
        tvtest::SetSinkVolume(tvtest::kHandsetSink, level);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

TEST_F(Unload, CyclesOfLoadSessionEndAndUnloadLeaveNothingRunningOrOpen) {
    Library lib;
    const int threads = tvstress::ThreadCount();
    const int fds = tvstress::OpenFds();
    // The first cycle loads what stays for the process (the library and its dependencies).
    ASSERT_TRUE(lib.Load()) << dlerror();
    ASSERT_NO_FATAL_FAILURE(Session(lib, true));
    lib.Unload();
    ServerEvent(0.5);
    const long rss = RssKb();
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(lib.Load()) << dlerror();
        ASSERT_NO_FATAL_FAILURE(Session(lib, true));
        EXPECT_EQ(tvstress::ThreadCount(), threads) << "a thread of the library outlives its end";
        EXPECT_EQ(tvstress::OpenFds(), fds) << "a descriptor of the library outlives its end";
        lib.Unload();
        if (cycle % 10 == 0) ServerEvent(cycle % 20 == 0 ? 0.7 : 0.5);
    }
    ServerEvent(0.9);
    EXPECT_EQ(tvstress::ThreadCount(), threads);
    EXPECT_EQ(tvstress::OpenFds(), fds);
    EXPECT_LT(RssKb() - rss, 10 * 1024) << "RSS grew from " << rss << " kB to " << RssKb();
}

TEST_F(Unload, UnloadingARunningModuleDoesNotCrashTheHost) {
    Library lib;
    ASSERT_TRUE(lib.Load()) << dlerror();
    ASSERT_NO_FATAL_FAILURE(Session(lib, false));
    lib.Unload();
    // The module's threads go on; their code must still be there.
    ServerEvent(0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // an idle poll or two
    ServerEvent(0.8);
    // Loaded again, it is the module left running, and it still answers and ends.
    ASSERT_TRUE(lib.Load()) << dlerror();
    int playback = -1, session = -1;
    EXPECT_EQ(lib.getVolume(&playback, &session), 0);
    EXPECT_EQ(playback, 52428);  // 0.8
    lib.uninit();
    lib.Unload();
}

}  // namespace
