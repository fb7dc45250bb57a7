// `devices` on Windows: what this program sees of the audio devices through the system's own
// APIs and the library's PortAudio DLL. The library itself has no device report there.
#include <windows.h>
// After windows.h:
#include <mmdeviceapi.h>
#include <mmsystem.h>
#include <objbase.h>
#include <portaudio.h>
#include <propidl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli.h"
#include "win32/win32.h"

#ifndef TONVELA_PORTAUDIO_DLL
// The build may define another name. It has to be a string literal, because the help and the
// messages below join it to their text at compile time.
#define TONVELA_PORTAUDIO_DLL "portaudio_x64.dll"
#endif

namespace cli {

const char* const kDevicesHelp =
    "Usage: tonvela devices [--flags CI,CO,DI,DO]\n"
    "\n"
    "Prints the audio devices as Windows shows them to this program: the wave devices (MME)\n"
    "with their channels, the endpoints (MMDevice) with their friendly names and the roles\n"
    "they are the system default for, and the host APIs and devices of the library's PortAudio\n"
    "(" TONVELA_PORTAUDIO_DLL
    "); the handset's are marked. It does not run the library's\n"
    "device choice, so the system default endpoints stay as they are.\n";

namespace {

// The name may hold other text around TV_HANDSET_NAME; the comparison is case-sensitive.
bool IsHandset(const std::string& name) {
    return name.find(TV_HANDSET_NAME) != std::string::npos;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
    // Longer text is cut to 511 bytes; the newline is added afterwards, so a cut line still ends
    // properly.
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string line = buf;
    // Empty last fields leave blanks behind. For a line of blanks alone the search gives npos, and
    // npos + 1 wraps to 0, which erases the whole line.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

// ---- MME -------------------------------------------------------------------------------------

struct Wave {
    std::string name;
    int channels = 0;
};

std::vector<Wave> WaveDevices(bool input) {
    std::vector<Wave> list;
    UINT count = input ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        Wave w;
        // Input and output have separate calls and structures in MME, so both branches fill the
        // same Wave. A device whose capabilities cannot be read is left out.
        if (input) {
            WAVEINCAPSW caps = {};
            if (waveInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            w.name = Narrow(caps.szPname);
            w.channels = caps.wChannels;
        } else {
            WAVEOUTCAPSW caps = {};
            if (waveOutGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            w.name = Narrow(caps.szPname);
            w.channels = caps.wChannels;
        }
        list.push_back(w);
    }
    return list;
}

// Gives the first handset as its index and quoted name, or "none". ReadDeviceReport prints this
// text and also compares it with "none" to set its flags; the leading index keeps a device name
// from being mistaken for that word.
std::string HandsetWave(const std::vector<Wave>& list) {
    for (size_t i = 0; i < list.size(); ++i)
        if (IsHandset(list[i].name)) return std::to_string(i) + " " + Quoted(list[i].name);
    return "none";
}

std::string WaveTable(const char* title, const std::vector<Wave>& list) {
    std::string out = title;
    if (list.empty()) return out + "  (none)\n";
    for (size_t i = 0; i < list.size(); ++i)
        out += Line("  %3d  %-34s %d channel%s%s", static_cast<int>(i),
                    Quoted(list[i].name).c_str(), list[i].channels,
                    list[i].channels == 1 ? "" : "s", IsHandset(list[i].name) ? "  handset" : "");
    return out;
}

// ---- MMDevice --------------------------------------------------------------------------------

template <typename T>
class Com {
  public:
    Com() = default;
    // Releases the one reference held, on every way out of a scope, so the early returns and the
    // continue below need no cleanup. Copying is deleted because two owners would release the same
    // reference twice.
    ~Com() {
        if (p_) p_->Release();
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // For calls that return an interface through a pointer. It does not release what is already
    // held, so use it once per object.
    T** put() { return &p_; }

  private:
    T* p_ = nullptr;
};

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14, declared here so that no GUID library is needed.
const PROPERTYKEY kFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
const CLSID kEnumeratorClass = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kEnumeratorInterface = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kEndpointInterface = {
    0x1BE09788, 0x6894, 0x4089, {0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5}};

// One active endpoint. The id stays empty when the system does not give it, and such an endpoint
// is never marked as a default.
struct Endpoint {
    std::string id, name;
    bool render = true;
    std::string roles;  // the default roles, "console, communications"
};

// ok tells a failed listing from an empty one. The two defaults hold id and quoted name, and stay
// "none" when no listed endpoint is the default for the console role.
struct Endpoints {
    bool ok = false;
    std::vector<Endpoint> list;
    std::string defaultRender = "none", defaultCapture = "none";
};

// Returns "" both when there is no default for the role and when a call fails. The caller of GetId
// owns the string, so it is freed once Narrow has copied it.
std::string DefaultId(IMMDeviceEnumerator* e, EDataFlow flow, ERole role) {
    Com<IMMDevice> device;
    if (FAILED(e->GetDefaultAudioEndpoint(flow, role, device.put()))) return "";
    wchar_t* id = nullptr;
    if (FAILED(device->GetId(&id))) return "";
    std::string text = Narrow(id);
    CoTaskMemFree(id);
    return text;
}

// The active endpoints; false when they cannot be listed.
bool ListEndpoints(Endpoints* result) {
    Com<IMMDeviceEnumerator> e;
    if (FAILED(CoCreateInstance(kEnumeratorClass, nullptr, CLSCTX_ALL, kEnumeratorInterface,
                                reinterpret_cast<void**>(e.put()))))
        return false;
    Com<IMMDeviceCollection> all;
    UINT count = 0;
    if (FAILED(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.put())) ||
        FAILED(all->GetCount(&count)))
        return false;
    // The order matters: index 0, the console role, is the one that fills defaultRender and
    // defaultCapture below.
    const struct {
        ERole role;
        const char* name;
    } kRoles[] = {
        {eConsole, "console"}, {eMultimedia, "multimedia"}, {eCommunications, "communications"}};
    // First index 0 is render and 1 is capture, as with f in the loop below. The ids are fetched
    // once and then compared with each endpoint.
    std::string defaults[2][3];
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r)
            defaults[f][r] = DefaultId(e.get(), f == 0 ? eRender : eCapture, kRoles[r].role);
    for (UINT i = 0; i < count; ++i) {
        Com<IMMDevice> device;
        if (FAILED(all->Item(i, device.put()))) continue;
        Endpoint ep;
        wchar_t* id = nullptr;
        if (SUCCEEDED(device->GetId(&id))) {
            ep.id = Narrow(id);
            CoTaskMemFree(id);
        }
        Com<IMMEndpoint> endpoint;
        // Stays render when the endpoint interface cannot be had.
        EDataFlow flow = eRender;
        if (SUCCEEDED(device->QueryInterface(kEndpointInterface,
                                             reinterpret_cast<void**>(endpoint.put()))))
            endpoint->GetDataFlow(&flow);
        ep.render = flow == eRender;
        Com<IPropertyStore> store;
        if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.put()))) {
            PROPVARIANT value;
            // The value must be initialised before GetValue, since PropVariantClear runs even if
            // that call fails. Clearing frees the string, so Narrow copies it first.
            PropVariantInit(&value);
            if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR)
                ep.name = Narrow(value.pwszVal);
            PropVariantClear(&value);
        }
        const int f = ep.render ? 0 : 1;
        for (int r = 0; r < 3; ++r) {
            // An empty id must not be compared: DefaultId also returns "" when there is no
            // default, and the two would match.
            if (ep.id.empty() || defaults[f][r] != ep.id) continue;
            // An endpoint that is the default for the first two roles ends with "console,
            // multimedia".
            ep.roles += (ep.roles.empty() ? "" : ", ") + std::string(kRoles[r].name);
        }
        if (!ep.id.empty() && defaults[f][0] == ep.id)
            (ep.render ? result->defaultRender : result->defaultCapture) =
                ep.id + " " + Quoted(ep.name);
        result->list.push_back(ep);
    }
    return true;
}

Endpoints ReadEndpoints() {
    Endpoints result;
    // A failure can mean that the thread already uses COM in another mode, so the listing is tried
    // anyway. Only a successful call, S_FALSE included, is balanced by CoUninitialize.
    // ListEndpoints has released its interfaces by then, as it must.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    result.ok = ListEndpoints(&result);
    if (SUCCEEDED(init)) CoUninitialize();
    return result;
}

std::string EndpointTable(const Endpoints& endpoints) {
    std::string out = "endpoints (MMDevice):\n";
    if (!endpoints.ok) return out + "  (the endpoints cannot be listed)\n";
    if (endpoints.list.empty()) return out + "  (none)\n";
    for (const Endpoint& e : endpoints.list)
        out += Line("  %-8s %-38s %s%s%s", e.render ? "render" : "capture", Quoted(e.name).c_str(),
                    e.id.c_str(), IsHandset(e.name) ? "  handset" : "",
                    e.roles.empty() ? "" : ("  system default: " + e.roles).c_str());
    return out;
}

// ---- PortAudio -------------------------------------------------------------------------------

// GetProcAddress's result as the function it is; null when the DLL lacks it.
template <typename F>
F Function(HMODULE module, const char* name) {
    // The step through a plain function pointer keeps compilers from warning about a cast between
    // unrelated function types.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::string PortAudioTable() {
    std::string out = "audio library devices (" TONVELA_PORTAUDIO_DLL "):\n";
    // Loaded at run time, so the rest of the report still appears when the DLL is absent. From
    // here on, each return frees the library.
    HMODULE pa = LoadLibraryA(TONVELA_PORTAUDIO_DLL);
    if (!pa) return out + "  (" TONVELA_PORTAUDIO_DLL " cannot be loaded)\n";
    auto initialize = Function<PaError (*)()>(pa, "Pa_Initialize");
    auto terminate = Function<PaError (*)()>(pa, "Pa_Terminate");
    auto versionText = Function<const char* (*)()>(pa, "Pa_GetVersionText");
    auto apiCount = Function<PaHostApiIndex (*)()>(pa, "Pa_GetHostApiCount");
    auto apiInfo = Function<const PaHostApiInfo* (*)(PaHostApiIndex)>(pa, "Pa_GetHostApiInfo");
    auto defaultApi = Function<PaHostApiIndex (*)()>(pa, "Pa_GetDefaultHostApi");
    auto deviceCount = Function<PaDeviceIndex (*)()>(pa, "Pa_GetDeviceCount");
    auto deviceInfo = Function<const PaDeviceInfo* (*)(PaDeviceIndex)>(pa, "Pa_GetDeviceInfo");
    // versionText is not required; without it only the version line is dropped.
    if (!initialize || !terminate || !apiCount || !apiInfo || !defaultApi || !deviceCount ||
        !deviceInfo) {
        FreeLibrary(pa);
        return out + "  (" TONVELA_PORTAUDIO_DLL " lacks the functions to list its devices)\n";
    }
    // Pa_Terminate belongs only to a successful Pa_Initialize, so this exit just frees the
    // library.
    if (initialize() != paNoError) {
        FreeLibrary(pa);
        return out + "  (PortAudio cannot be initialised)\n";
    }
    if (versionText) out += "  " + std::string(versionText()) + "\n";
    out += "  host APIs:";
    const PaHostApiIndex apis = apiCount(), preferred = defaultApi();
    for (PaHostApiIndex a = 0; a < apis; ++a) {
        const PaHostApiInfo* info = apiInfo(a);
        if (!info) continue;
        // Builds a list such as "MME (4), Windows WASAPI (3, default)", where the number is the
        // API's device count.
        out += std::string(a ? "," : "") + " " + (info->name ? info->name : "?") + " (" +
               std::to_string(info->deviceCount) + (a == preferred ? ", default)" : ")");
    }
    out += "\n";
    const PaDeviceIndex devices = deviceCount();
    // A negative count is a PortAudio error code; it prints as no devices, and the loop does not
    // run.
    if (devices <= 0) out += "  (none)\n";
    for (PaDeviceIndex i = 0; i < devices; ++i) {
        const PaDeviceInfo* info = deviceInfo(i);
        if (!info) continue;
        const PaHostApiInfo* api = apiInfo(info->hostApi);
        std::string name = info->name ? info->name : "";
        out += Line("  %3d  %-34s in %-3d out %-3d %s%s", i, Quoted(name).c_str(),
                    info->maxInputChannels, info->maxOutputChannels,
                    api && api->name ? api->name : "?", IsHandset(name) ? "  handset" : "");
    }
    // The info structures and their names belong to PortAudio and end with this call, so all text
    // has been copied into out before it. The DLL is unloaded last because terminate is code
    // inside it.
    terminate();
    FreeLibrary(pa);
    return out;
}

}  // namespace

DeviceReport ReadDeviceReport(bool forCheck) {
    DeviceReport r;
    const std::vector<Wave> inputs = WaveDevices(true), outputs = WaveDevices(false);
    const std::string handsetIn = HandsetWave(inputs), handsetOut = HandsetWave(outputs);
    // The report can always be had here: parts that fail say so in their own section of the text.
    r.ok = true;
    // Without the audio service (under Wine: without the server winepulse reaches) the system
    // lists no wave device on either side; a missing handset leaves the others.
    r.serverUnreachable = inputs.empty() && outputs.empty();
    r.handsetInput = handsetIn != "none";
    r.handsetOutput = handsetOut != "none";
    DeviceFlags flags;
    // Flags that do not parse leave both values at 0, as does a flag that is not given.
    if (ParseFlags(FlagsInUse(), &flags)) {
        r.curInputFlag = flags.curInput.value_or(0);
        r.curOutputFlag = flags.curOutput.value_or(0);
    }
    // A check needs only the fields set so far, so COM and PortAudio are not started and text
    // stays empty.
    if (forCheck) return r;
    const Endpoints endpoints = ReadEndpoints();
    // The "key: value" lines come first, and the blank line before the first table ends them.
    r.text += std::string("endpoint services: ") + (endpoints.ok ? "reachable" : "failing") + "\n";
    r.text += "handset input device: " + handsetIn + "\n";
    r.text += "handset output device: " + handsetOut + "\n";
    r.text += "system default render endpoint: " + endpoints.defaultRender + "\n";
    r.text += "system default capture endpoint: " + endpoints.defaultCapture + "\n";
    r.text += "device-choice flags: " + FlagsInUse() + "\n";
    r.text += "\n" + WaveTable("wave output devices (MME):\n", outputs);
    r.text += "\n" + WaveTable("wave input devices (MME):\n", inputs);
    r.text += "\n" + EndpointTable(endpoints);
    r.text += "\n" + PortAudioTable();
    return r;
}

}  // namespace cli
