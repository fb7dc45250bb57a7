// Measurements the rig benchmarks share: CPU time of this process and of the rig's server.
#pragma once

#include <vector>

namespace benchsupport {

// The median; 0 for no values.
double Median(std::vector<double> values);

// This process's CPU time so far, in seconds.
double ProcessCpuSeconds();

// The rig server's pid, from the folder its socket lives in; 0 when unknown.
long ServerPid();

// The server's user and system CPU so far, in seconds; 0 when unknown.
double ServerCpuSeconds(long pid);

}  // namespace benchsupport
