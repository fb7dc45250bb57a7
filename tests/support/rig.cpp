/*
 * Gives tests control of a sound server through short-lived PulseAudio client connections. The
 * listing, setting and unloading calls each open a Connection, run asynchronous requests to
 * completion on its private main loop, and throw std::runtime_error when the server refuses or
 * stays silent. EnsureRig imports the server's environment variables into the process, so it has
 * to come before calls that connect or look up a pid. ResetRig then restores sinks, microphones,
 * volumes, mutes and defaults between tests. AsyncCapture records on a thread with a connection of
 * its own and shares its State with the owner under a mutex.
 */
#include "support/rig.h"

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

#ifndef TONVELA_SOURCE_DIR
#error "TONVELA_SOURCE_DIR names the checkout whose rig the tests use"
#endif

namespace tvtest {
namespace {
using Clock = std::chrono::steady_clock;
// Bounds one wait, not a whole helper: a call that makes several requests in a row can take
// several times this long.
constexpr int kCallTimeoutMs = 5000;
constexpr int kRigStartTimeoutMs = 30000;
// Added to the requested length of a capture: 500 ms of sound may take up to 10500 ms before the
// capture fails.
constexpr int kCaptureSlackMs = 10000;
// Also limits the microphone tones, which must stay below half of it, 24000 Hz.
constexpr int kRigRate = 48000;

struct RigMic {
    const char* name;
    const char* description;
    double hz;
};
// The order matters: ResetRig compares it with the server's index order and reloads from the first
// entry that differs.
constexpr RigMic kRigMics[] = {
    {kHandsetSource, kHandsetSourceDescription, kHandsetMicHz},
    {kBuiltinSource, kBuiltinSourceDescription, kBuiltinMicHz},
    {kDecoySource, "Rig decoy microphone", kDecoyMicHz},
};

// For messages only. The connection itself passes no server name, which leaves the choice to
// libpulse and its own reading of PULSE_SERVER.
std::string Server() {
    const char* s = std::getenv("PULSE_SERVER");
    return s ? s : "the default PulseAudio server";
}

// Being noreturn, it can end a function that returns a value without a dummy return after it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("rig: " + what);
}

// Averages the channels and scales so that 1.0 is PA_VOLUME_NORM (65536): a stored 32768 reads as
// 0.5.
double AverageVolume(const pa_cvolume& v) {
    return static_cast<double>(pa_cvolume_avg(&v)) / PA_VOLUME_NORM;
}

// A missing list or key becomes "", so callers test for empty and never build a string from null.
std::string Prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

// Serves both list and single-item queries. The closing call, with eol set, carries no item and is
// skipped, and so is an error. A lookup by name that finds nothing therefore ends normally without
// calling the function, and callers must notice that their result was left untouched.
template <typename Info>
void InfoTrampoline(pa_context*, const Info* info, int eol, void* userdata) {
    if (eol == 0 && info) (*static_cast<std::function<void(const Info&)>*>(userdata))(*info);
}

void SuccessTrampoline(pa_context*, int success, void* userdata) {
    *static_cast<int*>(userdata) = success;
}

// The server reports a module that failed to load as PA_INVALID_INDEX, which callers check after
// the wait.
void IndexTrampoline(pa_context*, uint32_t index, void* userdata) {
    *static_cast<uint32_t*>(userdata) = index;
}

// The userdata must point to a std::function of exactly this type. The address of a plain lambda
// would be misread by the cast.
void ServerTrampoline(pa_context*, const pa_server_info* info, void* userdata) {
    if (info) (*static_cast<std::function<void(const pa_server_info&)>*>(userdata))(*info);
}

// One client connection with its own main loop; every wait on it is bounded.
class Connection {
  public:
    // A constructor that throws gets no destructor call, so each failure path here releases what
    // was made so far: by hand before the try block, through Close inside it.
    Connection() {
        loop_ = pa_mainloop_new();
        if (!loop_) Fail("pa_mainloop_new failed");
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "tonvela tests");
        if (!context_) {
            pa_mainloop_free(loop_);
            Fail("pa_context_new failed");
        }
        try {
            // Without NOAUTOSPAWN libpulse may start a server of its own when none answers, and
            // the tests would run against that one.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                Fail("cannot connect to " + Server() + ": " + Error());
            // One deadline for the whole handshake. The state passes through several good values
            // before READY, and each Step may advance it.
            auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
            for (;;) {
                pa_context_state_t st = pa_context_get_state(context_);
                if (st == PA_CONTEXT_READY) break;
                if (!PA_CONTEXT_IS_GOOD(st)) Fail("cannot connect to " + Server() + ": " + Error());
                if (!Step(deadline)) Fail("no answer from " + Server());
            }
        } catch (...) {
            Close();
            throw;
        }
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* Context() const { return context_; }
    std::string Error() const { return pa_strerror(pa_context_errno(context_)); }

    // Runs the loop once, waiting at most until deadline; false once it has passed.
    bool Step(Clock::time_point deadline) {
        // Remaining time is cut to whole microseconds, so less than one microsecond counts as
        // passed.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Polls for at most 50 ms at a time, so a caller's loop regains control regularly even
        // when the server sends nothing. State::Run relies on this to see its stop flag. With 3200
        // us left it polls for 3200.
        int us = static_cast<int>(std::min<long long>(left.count(), 50000));
        if (pa_mainloop_prepare(loop_, us) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            Fail("the client main loop failed");
        return true;
    }

    // Takes over the reference to op, so callers pass the request directly and must not unref it.
    // Returning normally means the request has ended, not that it succeeded; Do and the index
    // checks decide that.
    void Wait(pa_operation* op, const std::string& what) {
        // libpulse returns no operation when the request could not even be sent, for example on a
        // broken connection.
        if (!op) Fail(what + ": " + Error());
        auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !Step(deadline)) {
                // The callback's userdata points into the caller's stack frame, which the
                // exception is about to unwind. Cancelling first keeps a late reply from writing
                // there.
                pa_operation_cancel(op);
                pa_operation_unref(op);
                Fail(what + ": no answer from " + Server());
            }
        }
        pa_operation_unref(op);
    }

    // Runs an operation that reports infos one by one.
    template <typename Info, typename Start>
    void ForEach(Start start, std::function<void(const Info&)> each, const std::string& what) {
        // Handing out the address of the parameter is fine because Wait does not return normally
        // before the callbacks are over.
        Wait(start(context_, &InfoTrampoline<Info>, &each), what);
    }

    // Runs an operation that reports success; throws when it failed.
    template <typename Start>
    void Do(Start start, const std::string& what) {
        // Starts as neither answer, so an operation that ends without its callback having run
        // counts as failed too.
        int ok = -1;
        Wait(start(context_, &SuccessTrampoline, &ok), what);
        if (ok != 1) Fail(what + ": " + Error());
    }

  private:
    // The context uses the loop's API, so it is released before the loop is freed. Clearing the
    // pointers makes a second call harmless.
    void Close() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pa_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

std::vector<Device> ListSinks(Connection& c) {
    std::vector<Device> out;
    c.ForEach<pa_sink_info>([](pa_context* ctx, pa_sink_info_cb_t cb,
                               void* ud) { return pa_context_get_sink_info_list(ctx, cb, ud); },
                            [&](const pa_sink_info& i) {
                                // The info structure belongs to libpulse and lasts only for the
                                // callback, so its values are taken out here. The closing false is
                                // the monitor flag that ListSources works out for sources.
                                out.push_back({i.index, i.name, i.description ? i.description : "",
                                               AverageVolume(i.volume), i.mute != 0, false});
                            },
                            "listing sinks");
    return out;
}

// Keeps the owning module beside the device, because replacing a source and finding its tone both
// go through that module. PA_INVALID_INDEX means that no module owns it.
struct SourceRecord {
    Device device;
    uint32_t ownerModule = PA_INVALID_INDEX;
};

// Includes the monitors of sinks as well as microphones; monitor_of_sink tells them apart.
std::vector<SourceRecord> ListSources(Connection& c) {
    std::vector<SourceRecord> out;
    c.ForEach<pa_source_info>(
        [](pa_context* ctx, pa_source_info_cb_t cb, void* ud) {
            return pa_context_get_source_info_list(ctx, cb, ud);
        },
        [&](const pa_source_info& i) {
            out.push_back(
                {{i.index, i.name, i.description ? i.description : "", AverageVolume(i.volume),
                  i.mute != 0, i.monitor_of_sink != PA_INVALID_INDEX},
                 i.owner_module});
        },
        "listing sources");
    return out;
}

struct ModuleRecord {
    std::string name;
    std::string argument;
};

// Both strings stay empty when the module is already gone, which ToneOf then treats as a kind it
// does not know.
ModuleRecord ModuleInfo(Connection& c, uint32_t index) {
    ModuleRecord out;
    c.ForEach<pa_module_info>(
        [index](pa_context* ctx, pa_module_info_cb_t cb, void* ud) {
            return pa_context_get_module_info(ctx, index, cb, ud);
        },
        [&](const pa_module_info& m) {
            out.name = m.name ? m.name : "";
            out.argument = m.argument ? m.argument : "";
        },
        "reading module " + std::to_string(index));
    return out;
}

void ServerInfoInto(Connection& c, std::string& sink, std::string& source) {
    // Declared as std::function rather than auto because ServerTrampoline casts the pointer back
    // to this very type.
    std::function<void(const pa_server_info&)> f = [&](const pa_server_info& i) {
        sink = i.default_sink_name ? i.default_sink_name : "";
        source = i.default_source_name ? i.default_source_name : "";
    };
    c.Wait(pa_context_get_server_info(c.Context(), &ServerTrampoline, &f), "reading the server");
}

// Returns a copy, so the list passed in may be a temporary.
template <typename T>
T Find(const std::vector<T>& all, const std::string& name, const char* kind) {
    for (const T& d : all)
        if (d.name == name) return d;
    Fail(std::string("no ") + kind + " named " + name);
}

// Doubles as the check that the device exists: an unknown name brings no callback, channels stays
// 0, and the call fails with a clear message.
int ChannelsOf(Connection& c, const std::string& name, bool sink) {
    int channels = 0;
    if (sink) {
        c.ForEach<pa_sink_info>(
            [&](pa_context* ctx, pa_sink_info_cb_t cb, void* ud) {
                return pa_context_get_sink_info_by_name(ctx, name.c_str(), cb, ud);
            },
            [&](const pa_sink_info& i) { channels = i.channel_map.channels; }, "reading " + name);
    } else {
        c.ForEach<pa_source_info>(
            [&](pa_context* ctx, pa_source_info_cb_t cb, void* ud) {
                return pa_context_get_source_info_by_name(ctx, name.c_str(), cb, ud);
            },
            [&](const pa_source_info& i) { channels = i.channel_map.channels; }, "reading " + name);
    }
    if (channels <= 0) Fail(std::string("no ") + (sink ? "sink" : "source") + " named " + name);
    return channels;
}

pa_cvolume Volume(int channels, double volume) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well.
    if (!(volume >= 0) || volume > 10) Fail("volume out of range: " + std::to_string(volume));
    pa_cvolume v;
    // Adding 0.5 rounds to the nearest step before the cast truncates: 0.3 gives 19660.8, then
    // 19661.3, stored as 19661.
    pa_cvolume_set(&v, static_cast<unsigned>(channels),
                   static_cast<pa_volume_t>(volume * PA_VOLUME_NORM + 0.5));
    return v;
}

void SetVolume(Connection& c, const std::string& name, bool sink, double volume) {
    // The volume needs the device's channel count, hence the lookup before the change. It stays
    // alive until Do returns because the lambda refers to it.
    pa_cvolume v = Volume(ChannelsOf(c, name, sink), volume);
    c.Do(
        [&](pa_context* ctx, pa_context_success_cb_t cb, void* ud) {
            return sink ? pa_context_set_sink_volume_by_name(ctx, name.c_str(), &v, cb, ud)
                        : pa_context_set_source_volume_by_name(ctx, name.c_str(), &v, cb, ud);
        },
        "setting the volume of " + name);
}

void SetMute(Connection& c, const std::string& name, bool sink, bool mute) {
    c.Do(
        [&](pa_context* ctx, pa_context_success_cb_t cb, void* ud) {
            return sink ? pa_context_set_sink_mute_by_name(ctx, name.c_str(), mute, cb, ud)
                        : pa_context_set_source_mute_by_name(ctx, name.c_str(), mute, cb, ud);
        },
        "setting the mute of " + name);
}

void SetDefault(Connection& c, const std::string& name, bool sink) {
    c.Do(
        [&](pa_context* ctx, pa_context_success_cb_t cb, void* ud) {
            return sink ? pa_context_set_default_sink(ctx, name.c_str(), cb, ud)
                        : pa_context_set_default_source(ctx, name.c_str(), cb, ud);
        },
        "making " + name + " the default");
}

// Returns a reference into the static table. Monitors and other sources are refused, since
// ReplaceMic can only rebuild what the table describes.
const RigMic& MicOf(const std::string& name) {
    for (const RigMic& m : kRigMics)
        if (name == m.name) return m;
    Fail(name + " is not one of the rig's microphones");
}

// PipeWire has no sine source: its rig's microphones are pipe sources fed by a tone writer of
// the rig script, whose fifo is named NAME-HZ.fifo.
bool OnPipeWire(Connection& c) {
    std::string name;
    std::function<void(const pa_server_info&)> f = [&](const pa_server_info& i) {
        name = i.server_name ? i.server_name : "";
    };
    c.Wait(pa_context_get_server_info(c.Context(), &ServerTrampoline, &f), "reading the server");
    // PipeWire's PulseAudio server names itself PulseAudio with PipeWire in brackets, so the name
    // is searched rather than compared.
    return name.find("PipeWire") != std::string::npos;
}

// The tone the source's module makes now: hz, 0 for silence, -1 when it is not the rig's kind.
double ToneOf(Connection& c, const SourceRecord& s) {
    // Without a module there is nothing to read a tone from, and -1 matches no entry of kRigMics.
    if (s.ownerModule == PA_INVALID_INDEX) return -1;
    ModuleRecord m = ModuleInfo(c, s.ownerModule);
    // LoadMic uses this module for a tone of 0, so the two must agree.
    if (m.name == "module-null-source") return 0;
    if (m.name == "module-pipe-source") {
        const std::string tail = ".fifo";
        // Finds the suffix first and then the last dash before it, so dashes inside the source
        // name do no harm. From "mic-a-440.fifo" atof starts at "440.fifo" and yields 440.
        size_t end = m.argument.find(tail);
        size_t dash = end == std::string::npos ? end : m.argument.rfind('-', end);
        return dash == std::string::npos ? -1 : std::atof(m.argument.c_str() + dash + 1);
    }
    if (m.name != "module-sine-source") return -1;
    size_t at = m.argument.find("frequency=");
    // Skips the ten characters of "frequency="; atof stops at the space that follows the number.
    return at == std::string::npos ? -1 : std::atof(m.argument.c_str() + at + 10);
}

// Loads the module and leaves checking hz to ReplaceMic. Tones are whole numbers below 24000
// there, so the stream's default six digits print them exactly, and ToneOf reads back the same
// value.
void LoadMic(Connection& c, const RigMic& mic, double hz) {
    std::ostringstream args;
    args << "source_name=" << mic.name << " rate=" << kRigRate;
    // The silent stand-in takes its description by another argument.
    if (hz > 0)
        args << " frequency=" << hz << " source_properties='device.description=\""
             << mic.description << "\"'";
    else
        args << " format=float32le channels=1 description='" << mic.description << "'";
    // A tone of 0 asks for silence, made by the null source.
    const char* module = hz > 0 ? "module-sine-source" : "module-null-source";
    std::string text = args.str();
    // Preset to the invalid index so that a load which never reports one is caught by the check
    // below.
    uint32_t index = PA_INVALID_INDEX;
    c.Wait(pa_context_load_module(c.Context(), module, text.c_str(), &IndexTrampoline, &index),
           std::string("loading ") + module);
    if (index == PA_INVALID_INDEX)
        Fail(std::string("loading ") + module + " " + text + ": " + c.Error());
}

// Gives a microphone another tone. On PulseAudio a module's tone is fixed by its load arguments,
// so the source is unloaded and loaded again, which also gives it a new, higher index. On PipeWire
// the rig script changes the tone. A tone of 0 means silence.
void ReplaceMic(Connection& c, const RigMic& mic, double hz) {
    // Whole hertz are needed because the PipeWire branch passes the tone as an integer and
    // ResetRig compares tones exactly.
    if (hz < 0 || hz >= kRigRate / 2 || hz != static_cast<int>(hz))
        Fail("tone out of range (whole hertz below half the rate): " + std::to_string(hz));
    if (OnPipeWire(c)) {
        std::vector<std::string> argv = {TONVELA_SOURCE_DIR "/scripts/audio-rig", "tone", mic.name,
                                         std::to_string(static_cast<int>(hz))};
        ProcessResult r = RunProcess(argv, kCallTimeoutMs);
        if (r.exitCode != 0) Fail(DescribeFailure(argv, r));
        return;
    }
    std::string defaultSink, defaultSource;
    // Read before the unload: the server picks another default as soon as the current one
    // disappears.
    ServerInfoInto(c, defaultSink, defaultSource);
    // Returns a record with an empty name when the source is absent. It asks the server afresh on
    // each call, so the loop below sees the change.
    auto present = [&] {
        for (const SourceRecord& s : ListSources(c))
            if (s.device.name == mic.name) return s;
        return SourceRecord{};
    };
    SourceRecord old = present();
    // A source that a test already unloaded is simply loaded again.
    if (!old.device.name.empty() && old.ownerModule != PA_INVALID_INDEX) {
        c.Do([&](pa_context* ctx, pa_context_success_cb_t cb,
                 void* ud) { return pa_context_unload_module(ctx, old.ownerModule, cb, ud); },
             "unloading the module of " + old.device.name);
    }
    // The server unloads later; a new source of the same name meanwhile would get another name.
    auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    while (!present().device.name.empty()) {
        if (Clock::now() >= deadline) Fail(mic.name + std::string(" stays after its unload"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    LoadMic(c, mic, hz);
    if (present().device.name.empty()) Fail(mic.name + std::string(" did not come back"));
    // Puts the default back only if it was this microphone; otherwise the test's own choice is
    // left alone.
    if (defaultSource == mic.name) SetDefault(c, mic.name, false);
}

struct RigSink {
    const char* name;
    const char* description;
};
// The order matters here too: RestoreSinks compares it with the server's and reloads from the
// first difference.
constexpr RigSink kRigSinks[] = {
    {kHandsetSink, kHandsetSinkDescription},
    {kBuiltinSink, kBuiltinSinkDescription},
    {kDecoySink, "Rig decoy"},
};

void LoadSink(Connection& c, const RigSink& sink) {
    // The description has quotes of its own inside the quoted property list, so it may contain
    // spaces.
    std::string args = std::string("sink_name=") + sink.name + " rate=" + std::to_string(kRigRate) +
                       " channels=2 sink_properties='device.description=\"" + sink.description +
                       "\"'";
    uint32_t index = PA_INVALID_INDEX;
    c.Wait(pa_context_load_module(c.Context(), "module-null-sink", args.c_str(), &IndexTrampoline,
                                  &index),
           "loading module-null-sink");
    if (index == PA_INVALID_INDEX) Fail("loading module-null-sink " + args + ": " + c.Error());
    auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    // Returns once the sink is listed, so callers can use it by name straight away.
    for (;;) {
        for (const Device& d : ListSinks(c))
            if (d.name == sink.name) return;
        if (Clock::now() >= deadline) Fail(std::string(sink.name) + " did not come back");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Declared early because Unload looks for the rig's monitor readers among the streams.
std::vector<Stream> ListStreams(Connection& c, bool sinkInputs);

// Unloads the module that made the sink or source, and waits until it is gone.
void Unload(Connection& c, const std::string& name, bool sink) {
    if (sink) {
        // The server would move the rig's reader of the monitor to another source, where it
        // would go on (the decoy's would record what that source hears).
        for (const Stream& s : ListStreams(c, false)) {
            // The media name must match the one RestoreSinks looks for. Streams of tests and of
            // the library are left alone.
            if (s.mediaName != "rig keepalive" || s.device != SinkMonitor(name)) continue;
            c.Do([&](pa_context* ctx, pa_context_success_cb_t cb,
                     void* ud) { return pa_context_kill_source_output(ctx, s.index, cb, ud); },
                 "ending the rig's reader of " + name);
        }
    }
    uint32_t module = PA_INVALID_INDEX;
    // Answers whether the device is still there and, as a side effect, refreshes module. The first
    // call below supplies the index to unload; later calls only detect the disappearance.
    auto present = [&] {
        module = PA_INVALID_INDEX;
        bool found = false;
        if (sink) {
            c.ForEach<pa_sink_info>(
                [](pa_context* ctx, pa_sink_info_cb_t cb, void* ud) {
                    return pa_context_get_sink_info_list(ctx, cb, ud);
                },
                [&](const pa_sink_info& i) {
                    if (name != i.name) return;
                    found = true;
                    module = i.owner_module;
                },
                "listing sinks");
        } else {
            for (const SourceRecord& s : ListSources(c)) {
                if (s.device.name != name) continue;
                found = true;
                module = s.ownerModule;
            }
        }
        return found;
    };
    if (!present()) Fail("no " + name + " to unload");
    if (module == PA_INVALID_INDEX) Fail(name + " has no module to unload");
    // The reply does not mean that the device has left the list, hence the polling that follows.
    // Without it a reload under the same name could collide with the old device.
    c.Do([&](pa_context* ctx, pa_context_success_cb_t cb,
             void* ud) { return pa_context_unload_module(ctx, module, cb, ud); },
         "unloading the module of " + name);
    auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    while (present()) {
        if (Clock::now() >= deadline) Fail(name + " stays after its unload");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Joins three separate queries: devices, clients, then streams. They are not one snapshot, so a
// stream on a device that appeared in between gets an empty device name.
std::vector<Stream> ListStreams(Connection& c, bool sinkInputs) {
    std::vector<Stream> out;
    std::vector<std::pair<uint32_t, std::string>> devices;
    if (sinkInputs) {
        for (const Device& d : ListSinks(c)) devices.push_back({d.index, d.name});
    } else {
        for (const SourceRecord& s : ListSources(c))
            devices.push_back({s.device.index, s.device.name});
    }
    auto deviceName = [&](uint32_t index) {
        for (auto& d : devices)
            if (d.first == index) return d.second;
        return std::string();
    };
    // PipeWire's own ALSA plugin names no process on the stream; its client has one.
    std::vector<std::pair<uint32_t, std::string>> clients;
    c.ForEach<pa_client_info>(
        [](pa_context* ctx, pa_client_info_cb_t cb, void* ud) {
            return pa_context_get_client_info_list(ctx, cb, ud);
        },
        [&](const pa_client_info& i) {
            clients.push_back({i.index, Prop(i.proplist, PA_PROP_APPLICATION_PROCESS_ID)});
        },
        "listing clients");
    auto clientPid = [&](uint32_t index) {
        for (auto& client : clients)
            if (client.first == index) return client.second;
        return std::string();
    };
    auto add = [&](uint32_t index, uint32_t device, uint32_t client, const pa_cvolume& v, int mute,
                   const pa_proplist* p) {
        // The stream's own process id comes first and its client's is the fallback. With neither,
        // the pid is -1.
        std::string pid = Prop(p, PA_PROP_APPLICATION_PROCESS_ID);
        if (pid.empty() && client != PA_INVALID_INDEX) pid = clientPid(client);
        out.push_back({index, deviceName(device), AverageVolume(v), mute != 0,
                       pid.empty() ? -1 : std::atoi(pid.c_str()), Prop(p, PA_PROP_APPLICATION_NAME),
                       Prop(p, PA_PROP_MEDIA_NAME)});
    };
    if (sinkInputs) {
        c.ForEach<pa_sink_input_info>(
            [](pa_context* ctx, pa_sink_input_info_cb_t cb, void* ud) {
                return pa_context_get_sink_input_info_list(ctx, cb, ud);
            },
            [&](const pa_sink_input_info& i) {
                add(i.index, i.sink, i.client, i.volume, i.mute, i.proplist);
            },
            "listing sink-inputs");
    } else {
        c.ForEach<pa_source_output_info>(
            [](pa_context* ctx, pa_source_output_info_cb_t cb, void* ud) {
                return pa_context_get_source_output_info_list(ctx, cb, ud);
            },
            [&](const pa_source_output_info& i) {
                add(i.index, i.source, i.client, i.volume, i.mute, i.proplist);
            },
            "listing source-outputs");
    }
    return out;
}

// Reads `scripts/audio-rig env` and sets its variables in this process.
std::string ImportRigEnvironment() {
    std::vector<std::string> argv = {TONVELA_SOURCE_DIR "/scripts/audio-rig", "env"};
    ProcessResult r = RunProcess(argv, kCallTimeoutMs);
    // A failing script is reported as text instead of an exception, since EnsureRig stores the
    // result.
    if (r.exitCode != 0) return DescribeFailure(argv, r);
    std::istringstream lines(r.output);
    std::string line;
    int set = 0;
    while (std::getline(lines, line)) {
        const std::string prefix = "export ";
        size_t eq = line.find('=');
        // Lines that are not exports are skipped. In "export PULSE_SERVER=unix:/x" the key starts
        // at 7 and the first '=' is at 19, giving the 12 characters PULSE_SERVER; further '='
        // signs stay in the value.
        if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
        std::string key = line.substr(prefix.size(), eq - prefix.size());
        std::string value = line.substr(eq + 1);
        // The script keeps its paths free of characters that need quoting.
        if (value.find_first_of("\\'\"$ ") != std::string::npos)
            return "cannot read " + key + " from `audio-rig env`: " + value;
        // Overwrites existing values, so a PULSE_SERVER from the developer's session gives way to
        // the rig's.
        setenv(key.c_str(), value.c_str(), 1);
        ++set;
    }
    // Printing nothing counts as an error, because the tests would otherwise connect to whatever
    // server the session has.
    return set ? "" : "`audio-rig env` printed no variables";
}

// Reloads the rig's sinks that a test took away, and those after one that came back out of
// order: a desktop lists its devices in the server's order, and so does the library.
void RestoreSinks(Connection& c) {
    std::vector<Device> sinks = ListSinks(c);
    // Indexes grow as devices are made, so sorting by them gives the order of creation.
    std::sort(sinks.begin(), sinks.end(),
              [](const Device& a, const Device& b) { return a.index < b.index; });
    std::vector<std::string> order;
    for (const Device& d : sinks)
        for (const RigSink& sink : kRigSinks)
            if (d.name == sink.name) order.push_back(d.name);
    // Counts the leading sinks already in their right place. If the second was taken away, the
    // order is first, third: kept becomes 1, the third is unloaded, and the second and third are
    // loaded in turn.
    size_t kept = 0;
    while (kept < order.size() && kept < std::size(kRigSinks) &&
           order[kept] == kRigSinks[kept].name)
        ++kept;
    bool reloaded = false;
    // All unloads come before the first load, so the reloaded sinks get indexes that rise in table
    // order.
    for (size_t i = kept; i < std::size(kRigSinks); ++i) {
        if (std::find(order.begin(), order.end(), kRigSinks[i].name) != order.end())
            Unload(c, kRigSinks[i].name, true);
    }
    for (size_t i = kept; i < std::size(kRigSinks); ++i) {
        LoadSink(c, kRigSinks[i]);
        reloaded = true;
    }
    // The rig's own readers of the monitors do not come back with a sink: the server moved them
    // to another source. Without one a sink renders two seconds ahead.
    bool readersInPlace = true;
    std::vector<Stream> outputs = ListStreams(c, false);
    for (const RigSink& sink : kRigSinks) {
        bool read = false;
        // The reader has to be on this sink's own monitor; one that the server moved elsewhere
        // does not count.
        for (const Stream& s : outputs)
            read = read || (s.mediaName == "rig keepalive" &&
                            s.device == std::string(sink.name) + ".monitor");
        readersInPlace = readersInPlace && read;
    }
    // The usual case ends here and saves running the script. Otherwise the script's start is run
    // although the server is already up.
    if (!reloaded && readersInPlace) return;
    std::vector<std::string> argv = {TONVELA_SOURCE_DIR "/scripts/audio-rig", "start"};
    ProcessResult r = RunProcess(argv, kRigStartTimeoutMs);
    if (r.exitCode != 0) Fail(DescribeFailure(argv, r));
}

// "" when the rig's server answers and has its sinks.
std::string RigAnswers() {
    // Turns any failure into text for EnsureRig. It is more than a probe: RestoreSinks may reload
    // sinks on the way. The two lookups discard their results and serve only to throw when a sink
    // is missing.
    try {
        Connection c;
        RestoreSinks(c);
        std::vector<Device> sinks = ListSinks(c);
        Find(sinks, kHandsetSink, "sink");
        Find(sinks, kBuiltinSink, "sink");
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}
}  // namespace

std::string EnsureRig() {
    static std::mutex mutex;
    // Unset means not tried yet. A failed import is remembered as well, so later calls return the
    // same error without running the script again.
    static std::optional<std::string> environmentError;  // imported once: setenv is not thread-safe
    std::lock_guard<std::mutex> hold(mutex);
    if (!environmentError) environmentError = ImportRigEnvironment();
    if (!environmentError->empty()) return "the rig's environment: " + *environmentError;
    // Starts the rig only when it does not answer, so calling this before each test is cheap while
    // the server is up.
    if (RigAnswers().empty()) return "";
    std::vector<std::string> argv = {TONVELA_SOURCE_DIR "/scripts/audio-rig", "start"};
    ProcessResult r = RunProcess(argv, kRigStartTimeoutMs);
    if (r.exitCode != 0) return "the rig does not start: " + DescribeFailure(argv, r);
    std::string why = RigAnswers();
    return why.empty() ? "" : "the rig started but " + why;
}

// The pid file is looked for beside the socket: "unix:/tmp/r/native" leads to /tmp/r/server.pid.
// Returns -1 when the variable is unset or the file is missing or unreadable.
pid_t RigServerPid() {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server) return -1;
    std::string socket = server;
    if (socket.rfind("unix:", 0) == 0) socket = socket.substr(5);
    std::ifstream pidFile(std::filesystem::path(socket).parent_path() / "server.pid");
    long pid = -1;
    pidFile >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The pid files lie one level above the runtime directory, one per process name. As above, -1
// stands for unknown.
pid_t RigProcessPid(const std::string& name) {
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!runtime) return -1;
    std::ifstream pidFile(std::filesystem::path(runtime).parent_path() / (name + ".pid"));
    long pid = -1;
    pidFile >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Reads the environment instead of asking the server as OnPipeWire does, so it also works while
// the server is dead.
bool RigOnPipeWire() {
    const char* server = std::getenv("TONVELA_RIG_SERVER");
    return server && std::string(server) == "pipewire";
}

bool KillAndAwait(pid_t pid) {
    // To kill(), 0 means the caller's whole process group and -1 every process it may signal. The
    // pid lookups return -1 for unknown, so this check keeps that from reaching the system call.
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The second field is the program's name in brackets and may itself contain ") ", so the
        // last one is searched; the state letter follows it. An empty file means the process is
        // gone. Z means it is dead and waits for its parent to collect it, which counts as ended
        // too.
        const size_t end = stat.rfind(") ");
        if (stat.empty() || (end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Entries may be -1 when a pid file is missing; KillAndAwait answers false for those.
std::vector<pid_t> RigServerPids() {
    if (!RigOnPipeWire()) return {RigServerPid()};
    std::vector<pid_t> pids;
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        pids.push_back(RigProcessPid(name));
    }
    return pids;
}

std::string DecoyHeard() {
    const char* path = std::getenv("TONVELA_RIG_DECOY");
    // Without a record there is nothing to judge, which reads as silence.
    if (!path) return "";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In 10 ms windows of the 8 kHz record. A few milliseconds are the server carrying a stream
    // whose sink went to another one before the module ends it; a stream opened on the decoy
    // plays on for far longer than 100 ms.
    constexpr size_t kWindow = 80, kHeardWindows = 10;
    size_t run = 0, longest = 0, loud = 0;
    int peak = 0;
    for (size_t at = 0; at < bytes.size(); at += kWindow) {
        bool sound = false;
        for (size_t i = at; i < std::min(bytes.size(), at + kWindow); ++i) {
            // Samples are unsigned bytes with silence at 128. A level up to 2 passes as quiet: 130
            // is quiet, 131 is sound.
            int level = std::abs(static_cast<int>(static_cast<unsigned char>(bytes[i])) - 128);
            if (level > 2) {
                sound = true;
                ++loud;
            }
            peak = std::max(peak, level);
        }
        // One loud sample marks a window, so a tone's zero crossings do not break the run, while a
        // fully quiet window resets it. Nine loud windows, a quiet one and nine more give a
        // longest run of 9, still below the limit.
        run = sound ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    if (longest < kHeardWindows) return "";
    return std::to_string(longest * 10) + " ms of sound on " + kDecoySink + " (" +
           std::to_string(loud) + " of " + std::to_string(bytes.size()) + " samples, peak " +
           std::to_string(peak) + " of 128)";
}

void ResetRig() {
    // Judged before the record is emptied, and emptied before the failure is thrown, so sound from
    // one test is reported once and does not fail the next reset as well.
    const std::string heard = DecoyHeard();
    if (const char* path = std::getenv("TONVELA_RIG_DECOY")) {
        // Its writer appends: what comes next lands at the new end.
        std::ofstream(path, std::ios::binary | std::ios::trunc);
    }
    if (!heard.empty()) Fail("the decoy played since the last reset: " + heard);
    Connection c;
    RestoreSinks(c);
    // A microphone with the wrong tone is reloaded, and the ones after it too, to keep the order.
    std::vector<SourceRecord> sources = ListSources(c);
    std::sort(sources.begin(), sources.end(), [](const SourceRecord& a, const SourceRecord& b) {
        return a.device.index < b.device.index;
    });
    // Holds the rig's microphones in index order with their present tones; monitors and foreign
    // sources drop out.
    std::vector<std::pair<std::string, double>> present;
    for (const SourceRecord& s : sources)
        for (const RigMic& mic : kRigMics)
            if (s.device.name == mic.name) present.push_back({mic.name, ToneOf(c, s)});
    // Both name and tone must match, from the front. Exact comparison works because the tones are
    // whole numbers.
    size_t kept = 0;
    while (kept < present.size() && kept < std::size(kRigMics) &&
           present[kept].first == kRigMics[kept].name && present[kept].second == kRigMics[kept].hz)
        ++kept;
    for (size_t i = kept; i < std::size(kRigMics); ++i) ReplaceMic(c, kRigMics[i], kRigMics[i].hz);
    // Listed anew because the steps above may have replaced devices. This covers all sinks the
    // server has, not just the rig's, and the loop after it covers monitors as well as
    // microphones.
    for (const Device& d : ListSinks(c)) {
        SetVolume(c, d.name, true, 1.0);
        SetMute(c, d.name, true, false);
    }
    for (const SourceRecord& s : ListSources(c)) {
        SetVolume(c, s.device.name, false, 1.0);
        SetMute(c, s.device.name, false, false);
    }
    // Comes last, since unloading a default device above makes the server choose another.
    SetDefault(c, kHandsetSink, true);
    SetDefault(c, kHandsetSource, false);
}

std::vector<Device> Sinks() {
    Connection c;
    return ListSinks(c);
}

std::vector<Device> Sources() {
    Connection c;
    std::vector<Device> out;
    for (const SourceRecord& s : ListSources(c)) out.push_back(s.device);
    return out;
}

// Throws when there is no such sink, so a test gets a clear message rather than an empty device.
Device Sink(const std::string& name) {
    return Find(Sinks(), name, "sink");
}
Device Source(const std::string& name) {
    return Find(Sources(), name, "source");
}

void SetSinkVolume(const std::string& name, double volume) {
    Connection c;
    SetVolume(c, name, true, volume);
}
void SetSourceVolume(const std::string& name, double volume) {
    Connection c;
    SetVolume(c, name, false, volume);
}
void SetSinkMute(const std::string& name, bool mute) {
    Connection c;
    SetMute(c, name, true, mute);
}
void SetSourceMute(const std::string& name, bool mute) {
    Connection c;
    SetMute(c, name, false, mute);
}

std::string DefaultSink() {
    Connection c;
    std::string sink, source;
    ServerInfoInto(c, sink, source);
    return sink;
}
std::string DefaultSource() {
    Connection c;
    std::string sink, source;
    ServerInfoInto(c, sink, source);
    return source;
}
void SetDefaultSink(const std::string& name) {
    Connection c;
    SetDefault(c, name, true);
}
void SetDefaultSource(const std::string& name) {
    Connection c;
    SetDefault(c, name, false);
}

// The sink stays away until RestoreSinks runs, which both EnsureRig and ResetRig bring about.
void UnloadSink(const std::string& name) {
    Connection c;
    Unload(c, name, true);
}
void UnloadSource(const std::string& name) {
    Connection c;
    Unload(c, name, false);
}

// Accepts the rig's microphones only, and 0 for silence. ResetRig brings the original tone back.
void SetSourceTone(const std::string& name, double hz) {
    Connection c;
    ReplaceMic(c, MicOf(name), hz);
}

std::vector<Stream> SinkInputs() {
    Connection c;
    return ListStreams(c, true);
}
std::vector<Stream> SourceOutputs() {
    Connection c;
    return ListStreams(c, false);
}

std::string SinkMonitor(const std::string& sink) {
    return sink + ".monitor";
}

// Shared by the capture thread and the owner. The mutex guards flowing, done, error and the
// samples while the thread runs. The source, the wanted length and the format are set before the
// thread starts and stay fixed; stop is atomic and needs no lock.
struct AsyncCapture::State {
    std::string source;
    size_t wantFrames = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool flowing = false;  // the first data came
    bool done = false;
    std::string error;
    Capture capture;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The first outcome wins: once all samples have arrived, a later error is ignored, and an
    // earlier error is not overwritten.
    void Finish(const std::string& why) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!done && error.empty()) error = why;
        done = true;
        changed.notify_all();
    }

    // Runs on the capture thread, inside Step's dispatch. Run must therefore not hold the mutex
    // while it steps, because this locks it.
    static void OnRead(pa_stream* s, size_t, void* userdata) {
        State& st = *static_cast<State*>(userdata);
        const size_t want = st.wantFrames * st.capture.channels;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means that nothing is buffered, and then there is no fragment to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            std::lock_guard<std::mutex> hold(st.mutex);
            // Takes no more than is still missing, so the result has exactly the wanted length.
            // With 100 samples to go, a fragment of 480 gives 100 and the rest is dropped.
            size_t n = std::min(bytes / sizeof(float), want - st.capture.samples.size());
            if (data) {
                const float* f = static_cast<const float*>(data);
                st.capture.samples.insert(st.capture.samples.end(), f, f + n);
            } else {
                // Filling the gap with silence keeps later samples at their right time.
                st.capture.samples.resize(st.capture.samples.size() + n, 0.0f);  // a hole
            }
            pa_stream_drop(s);
            st.flowing = true;
            if (st.capture.samples.size() >= want) st.done = true;
            st.changed.notify_all();
        }
    }

    // An exception leaving a thread's function would end the process, so every one is turned into
    // a Finish, which also wakes the waiting constructor.
    void Run(int timeoutMs) noexcept {
        try {
            // Has its own connection because a libpulse main loop must not be used from two
            // threads at once.
            Connection c;
            pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(capture.rate),
                                  static_cast<uint8_t>(capture.channels)};
            pa_proplist* props = pa_proplist_new();
            pa_proplist_sets(props, PA_PROP_MEDIA_NAME, kCaptureMediaName);
            pa_stream* s = pa_stream_new_with_proplist(c.Context(), kCaptureMediaName, &format,
                                                       nullptr, props);
            pa_proplist_free(props);
            if (!s) Fail("cannot make a record stream: " + c.Error());
            // Declared after the connection, so it is destroyed first: the stream is let go while
            // its context still exists.
            std::unique_ptr<pa_stream, void (*)(pa_stream*)> hold(s, [](pa_stream* p) {
                pa_stream_disconnect(p);
                pa_stream_unref(p);
            });
            pa_stream_set_read_callback(s, &State::OnRead, this);
            pa_buffer_attr attr;
            // All bits set is the value that asks the server for its default in each field. Only
            // the fragment size is then chosen: 10 ms, which for one channel at 48000 Hz is 480
            // floats or 1920 bytes.
            std::memset(&attr, 0xff, sizeof attr);
            attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
            // DONT_MOVE makes the stream end when its source disappears; otherwise the server
            // could move it and the capture would hold another source's sound. ADJUST_LATENCY asks
            // the server to fit the device's latency to the small fragments.
            if (pa_stream_connect_record(s, source.c_str(), &attr,
                                         static_cast<pa_stream_flags_t>(
                                             PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
                Fail("cannot record " + source + ": " + c.Error());
            auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (done) break;
                }
                // Checked once per Step, so a stop takes effect within about 50 ms.
                if (stop) Fail("capture of " + source + " stopped early");
                pa_stream_state_t st = pa_stream_get_state(s);
                if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
                    Fail("recording " + source + " failed: " + c.Error());
                if (!c.Step(deadline)) {
                    // Fail throws with the lock held, but unwinding releases it before the handler
                    // calls Finish, which locks the same mutex again.
                    std::lock_guard<std::mutex> lock(mutex);
                    Fail("capture of " + source + " got " + std::to_string(capture.Ms()) +
                         " ms of " + std::to_string(wantFrames * 1000 / capture.rate) +
                         " ms in time");
                }
            }
            Finish("");
        } catch (const std::exception& e) {
            Finish(e.what());
        } catch (...) {
            Finish("capture of " + source + " failed");
        }
    }
};

// Returns only once data flows, so a sound that the test starts afterwards falls inside the
// recording. Throws when the source cannot be recorded or sends nothing in time.
AsyncCapture::AsyncCapture(const std::string& source, int ms, int channels, int rate)
    : state_(std::make_shared<State>()) {
    if (ms <= 0 || channels <= 0 || channels > 8 || rate <= 0) Fail("bad capture parameters");
    state_->source = source;
    state_->capture.rate = rate;
    state_->capture.channels = channels;
    // Multiplied as long long: 60000 ms at 48000 Hz is 2880000000, beyond a 32-bit int, before the
    // division gives 2880000 frames.
    state_->wantFrames = static_cast<size_t>(static_cast<long long>(ms) * rate / 1000);
    state_->capture.samples.reserve(state_->wantFrames * channels);
    // The thread gets a bare pointer to the state, so it has to be joined before the state is
    // released; the failure path below, the destructor and Take see to that.
    state_->thread = std::thread(&State::Run, state_.get(), ms + kCaptureSlackMs);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(kCallTimeoutMs),
                             [&] { return state_->flowing || state_->done; });
    if (state_->flowing && state_->error.empty()) return;
    std::string why = state_->error.empty() ? "no data from " + source + " in time" : state_->error;
    // Released before the join, since the thread needs the mutex to finish.
    lock.unlock();
    state_->stop = true;
    // The destructor does not run for an object whose constructor throws, and destroying a thread
    // that is still joinable would terminate the process.
    state_->thread.join();
    Fail(why);
}

// Abandons a capture that was not taken, without waiting for its full length.
AsyncCapture::~AsyncCapture() {
    if (state_->thread.joinable()) {
        state_->stop = true;
        state_->thread.join();
    }
}

Capture AsyncCapture::Take() {
    // A joined thread marks the capture as taken, so a second call fails here instead of returning
    // a moved-from result.
    if (!state_->thread.joinable()) Fail("capture already taken");
    state_->thread.join();  // the thread's own deadline bounds this
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->error.empty()) Fail(state_->error);
    return std::move(state_->capture);
}

// Blocks for about ms. To record a sound that the test itself starts, use AsyncCapture.
Capture CaptureSource(const std::string& source, int ms, int channels) {
    return AsyncCapture(source, ms, channels).Take();
}

}  // namespace tvtest
