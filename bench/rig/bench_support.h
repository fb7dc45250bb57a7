// Measurements the rig benchmarks share: CPU time of this process and of the rig's server, and
// the time a playback takes to its first write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tonvela.h"

namespace benchsupport {

// The median; 0 for no values.
double Median(std::vector<double> values);

// This process's CPU time so far, in seconds.
double ProcessCpuSeconds();

// The server's user and system CPU so far, in seconds (tvtest::RigServerPid() gives its pid);
// 0 when unknown.
double ServerCpuSeconds(long pid);

// PhoneOpenSoundFile of an ASCII path; null when it fails.
TvPlayer* OpenPlayer(const std::string& path, TvWindow window);

// What PlayToFirstWriteNs returns instead of a time.
constexpr int64_t kNoPlayer = -1;  // `p` is no player
constexpr int64_t kNoWrite = -2;   // no write within 5 s

// Starts the opened player `p` and returns the nanoseconds from PhonePlaySoundFile to its first
// successful write: the first progress report with an open stream, which the player sends right
// after that write (the module's handler still gets every report). The playback goes on: the
// caller stops it.
int64_t PlayToFirstWriteNs(TvPlayer* p);

// Installs the first-write clock (PlayToFirstWriteNs) on the opened player `p` without starting
// it; false when `p` is no player.
bool WatchFirstWrite(TvPlayer* p);
// This process's CPU seconds (ProcessCpuSeconds) at the watched player's first write; negative
// until it has written.
double FirstWriteCpuSeconds();

// CPU seconds (user and system, all threads) of a child process run to its end.
struct ChildCpu {
    bool ok = false;       // it ran, exited 0 and printed `mark` when one was asked for
    double process = 0;    // the whole process, from its start to its exit
    double sinceMark = 0;  // from the first line on standard error that begins with `mark`
};
// Runs argv[0] (looked up on PATH) with standard input closed; its standard error is read and
// dropped. `mark` null: no window.
ChildCpu RunChildCpu(const std::vector<std::string>& argv, const char* mark);

// Extra devices on the rig's server: a null sink each, and an ALSA PCM on it in a configuration
// file of our own (in `dir`), which ALSA_CONFIG_PATH names from the constructor on.
class ExtraDevices {
  public:
    explicit ExtraDevices(const std::filesystem::path& dir);
    ~ExtraDevices();
    ExtraDevices(const ExtraDevices&) = delete;
    ExtraDevices& operator=(const ExtraDevices&) = delete;

    // Exactly `count` of them.
    void Set(int count);
    // A change the device-set signal sees: the configuration file's time moves on.
    void Touch();

  private:
    std::filesystem::path config_;
    std::vector<std::string> modules_;
};

}  // namespace benchsupport
