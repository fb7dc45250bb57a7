// TvDescribeDevices: a text report of the devices as the library sees them, for diagnostics.
// Linux only: the Windows DLL exports exactly the functions its hosts import.
#if !defined(_WIN32)
#include <portaudio.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/guard.h"
#include "core/module.h"
#include "devices/audio_library.h"
#include "devices/device_flags.h"
#include "port/endpoints.h"
#include "port/text.h"
#include "port/wave.h"
#include "tonvela.h"

namespace {

bool IsHandsetName(const char* name) {
    return name && std::strstr(name, TV_HANDSET_NAME) != nullptr;
}

std::string Quoted(const char* text) {
    return std::string("\"") + (text ? text : "") + "\"";
}

// The list's entry of this audio device on a side, or null.
const up_wave_entry* EntryOf(const std::vector<up_wave_entry>& list, up_direction side,
                             int device) {
    for (const up_wave_entry& e : list) {
        if (e.side == side && e.audioDevice == device && device != paNoDevice) return &e;
    }
    return nullptr;
}

std::string DeviceLine(const std::vector<up_wave_entry>& list, const up_wave_entry* entry) {
    if (!entry) return "none";
    return std::to_string(entry - list.data()) + " " + Quoted(entry->name);
}

// The first entry whose name holds the handset's and that has channels on that side, as the
// device choice finds it.
const up_wave_entry* HandsetEntry(const std::vector<up_wave_entry>& list, up_direction side) {
    for (const up_wave_entry& e : list) {
        const int32_t channels =
            side == up_direction::input ? e.maxInputChannels : e.maxOutputChannels;
        if (IsHandsetName(e.name) && channels > 0) return &e;
    }
    return nullptr;
}

std::string DeviceTable(const std::vector<up_wave_entry>& list) {
    std::string out = std::string("audio library devices (") + up_wave_list_kind() + "):\n";
    if (list.empty()) return out + "  (none)\n";
    char line[256];
    for (size_t i = 0; i < list.size(); ++i) {
        const up_wave_entry& e = list[i];
        std::snprintf(line, sizeof line, "  %3zu  %-34s in %-3d out %-3d%s%s\n", i,
                      Quoted(e.name).c_str(), e.maxInputChannels, e.maxOutputChannels,
                      e.hostDeviceId == UP_WAVE_MAPPER ? "  routing" : "",
                      IsHandsetName(e.name) ? "  handset" : "");
        std::string text = line;
        text.erase(text.find_last_not_of(" \n") + 1);
        out += text + "\n";
    }
    return out;
}

std::string Narrow(const up_text16& text) {
    char out[UP_NARROW_CAPACITY];
    return up_text_to_narrow(text.c_str(), out) ? out : "?";
}

// The endpoint services' view: whether they answer, the defaults and the active endpoints.
struct EndpointView {
    std::string status;  // reachable, unreachable or failing
    std::string defaultRender = "none", defaultCapture = "none";
    std::string table;
};

EndpointView Endpoints() {
    EndpointView v;
    up_endpoint_services& services = up_endpoints();
    std::vector<up_endpoint_info> list;
    int rc = services.prepare_thread();
    if (rc == 0) rc = services.active_endpoints(&list);
    v.status = rc == 0 ? "reachable" : rc == UP_ENDPOINT_UNREACHABLE ? "unreachable" : "failing";
    up_text16 render, capture;
    if (rc == 0) {
        if (services.default_endpoint(up_direction::output, &render) != 0) render.clear();
        if (services.default_endpoint(up_direction::input, &capture) != 0) capture.clear();
    }
    v.table = "endpoints:\n";
    if (list.empty()) v.table += "  (none)\n";
    char line[1400];
    for (const up_endpoint_info& e : list) {
        std::string id = Narrow(e.id);
        std::string name = e.hasFriendlyName ? Narrow(e.friendlyName) : "";
        bool isDefault = (e.flow == up_direction::output && e.id == render) ||
                         (e.flow == up_direction::input && e.id == capture);
        std::string described = id + " " + Quoted(name.c_str());
        if (isDefault)
            (e.flow == up_direction::output ? v.defaultRender : v.defaultCapture) = described;
        std::snprintf(line, sizeof line, "  %-8s %-18s %-38s%s%s\n",
                      e.flow == up_direction::output  ? "render"
                      : e.flow == up_direction::input ? "capture"
                                                      : "?",
                      id.c_str(), Quoted(name.c_str()).c_str(),
                      IsHandsetName(name.c_str()) ? "  handset" : "",
                      isDefault ? "  system default" : "");
        std::string text = line;
        text.erase(text.find_last_not_of(" \n") + 1);
        v.table += text + "\n";
    }
    return v;
}

std::string Flags() {
    return std::to_string(g_curInputFlag.load()) + "," + std::to_string(g_curOutputFlag.load()) +
           "," + std::to_string(g_defaultInputFlag.load()) + "," +
           std::to_string(g_defaultOutputFlag.load());
}

// The audio library's part, made while it is initialised and AudioLibraryMutex is held.
std::string Report(const EndpointView& endpoints) {
    std::vector<up_wave_entry> list;
    if (up_wave_host_devices(&list) < 0) list.clear();
    std::string r;
    r += "endpoint services: " + endpoints.status + "\n";
    r += std::string("device list: ") + up_wave_list_kind() + "\n";
    r +=
        "handset input device: " + DeviceLine(list, HandsetEntry(list, up_direction::input)) + "\n";
    r += "handset output device: " + DeviceLine(list, HandsetEntry(list, up_direction::output)) +
         "\n";
    r += "library input device: " +
         DeviceLine(list, EntryOf(list, up_direction::input, AudioLibraryDefaultInputDevice())) +
         "\n";
    r += "library output device: " +
         DeviceLine(list, EntryOf(list, up_direction::output, AudioLibraryDefaultOutputDevice())) +
         "\n";
    r += "system default render endpoint: " + endpoints.defaultRender + "\n";
    r += "system default capture endpoint: " + endpoints.defaultCapture + "\n";
    r += "device-choice flags: " + Flags() + "\n";
    r += "\n" + DeviceTable(list) + "\n" + endpoints.table;
    return r;
}

std::string CannotInitialise(int err) {
    return std::string("audio library: cannot initialise: ") + Pa_GetErrorText(err) + "\n";
}

std::string Describe() {
    ModuleRef ctx = ModuleAcquire();
    // An idle module's monitor would re-initialise the audio library under the report: park it
    // as a volume export does. A playback, a recording or a volume export has the library
    // initialised with its stream open: report beside it without a fresh start, which would
    // close that stream.
    bool parked = false, beside = false;
    if (ctx) {
        int32_t mode = ctx->mode;
        if (mode == ModeIdle && ModuleChangeModeFrom(*ctx, ModeIdle, ModeMixerAccess)) {
            parked = true;
        } else if (ctx->mode != ModeShutdown) {
            beside = true;
        }
    }
    // PortAudio's initialisation waits for a server that stops meanwhile: the report is made
    // where the caller can give it up.
    class ReportJob : public AudioLibraryJob {
      public:
        explicit ReportJob(bool beside) : beside_(beside) {}
        void Run() override {
            up_wave_quiet_once();
            int err = beside_ ? Pa_Initialize() : AudioLibraryFreshStart();
            if (err == paNoError) {
                // After the start, which may have moved the system defaults.
                report = Report(Endpoints());
                if (beside_)
                    Pa_Terminate();
                else
                    AudioLibraryTerminate();
            } else {
                report = CannotInitialise(err);
            }
        }
        std::string report;

      private:
        bool beside_;
    };
    auto job = std::make_shared<ReportJob>(beside);
    std::string report =
        RunAudioLibraryJob(job) ? std::move(job->report) : CannotInitialise(paDeviceUnavailable);
    if (parked) ModuleChangeModeFrom(*ctx, ModeMixerAccess, ModeIdle);
    return report;
}

}  // namespace

extern "C" TONVELA_API int TvDescribeDevices(char* buffer, int capacity) {
    return GuardedCall(-1, [&] {
        if (capacity < 0 || (capacity > 0 && !buffer)) return -1;
        std::string report = Describe();
        if (report.size() > 0x7FFFFFF0u) return -1;
        if (capacity > 0) {
            size_t n =
                report.size() < static_cast<size_t>(capacity - 1) ? report.size() : capacity - 1;
            std::memcpy(buffer, report.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<int>(report.size());
    });
}

#endif  // !_WIN32
