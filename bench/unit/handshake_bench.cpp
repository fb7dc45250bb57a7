// Round trip of a mode change acknowledged by a parked monitor thread.
#include <benchmark/benchmark.h>

#include "core/module.h"
#include "tonvela.h"

namespace {
void NoPoll(ModuleContext&) {}

void BM_ModeChangeRoundTrip(benchmark::State& state) {
    g_modulePoll = &NoPoll;
    InitPhoneAudModule(nullptr);
    PhoneSetDeviceProp(u"QUIVEK USB PHONE");
    ModuleRef ctx = ModuleAcquire();
    // Park the monitor in a mode without polls, then alternate between two such modes.
    ModuleSetMode(*ctx, ModePlaying);
    bool flip = false;
    for (auto _ : state) {
        ModuleSetMode(*ctx, flip ? ModePlaying : ModeMixerAccess);
        flip = !flip;
    }
    UninitPhoneAudModule();
}
BENCHMARK(BM_ModeChangeRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}  // namespace
