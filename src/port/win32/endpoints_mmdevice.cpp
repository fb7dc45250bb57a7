// The endpoint services over the MMDevice API: endpoints, their master volume and mute, the
// process's own session on an endpoint, and the policy object for the system default.
//
// COM: prepare_thread() enters the calling thread into a single-threaded apartment for good, as
// the catalogue's thread needs. Every other call, and every object handed out, works on a thread
// in any apartment; a thread without COM is given the multithreaded apartment for as long as the
// call or the object lasts, so a host's thread is left as it was.
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <memory>
#include <new>

#include "port/common/os_endpoints.h"
#include "port/win32/com.h"
#include "port/win32/default_endpoint.h"

namespace {
using win32::ComPtr;

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14: declared here so that no GUID library is needed.
const PROPERTYKEY kFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// COM for the calling thread while it lasts, only where the thread had none. Undone on the thread
// that took it; an object destroyed elsewhere leaves that thread in the apartment.
class ComUse {
  public:
    // A thread already in a single-threaded apartment answers RPC_E_CHANGED_MODE and takes no
    // reference. Where the thread is already multithreaded the call gives S_FALSE, which does add
    // one.
    ComUse() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), thread_(GetCurrentThreadId()) {}
    ~ComUse() {
        // SUCCEEDED covers S_FALSE as well as S_OK, since both must be balanced. After
        // RPC_E_CHANGED_MODE nothing was taken, and uninitialising would drop a reference that
        // belongs to the host.
        if (SUCCEEDED(hr_) && GetCurrentThreadId() == thread_) CoUninitialize();
    }
    ComUse(const ComUse&) = delete;
    ComUse& operator=(const ComUse&) = delete;
    // RPC_E_CHANGED_MODE still means that COM works on this thread, only in the other kind of
    // apartment.
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

  private:
    HRESULT hr_;
    DWORD thread_;
};
using ComUseRef = std::shared_ptr<ComUse>;

// Shared rather than scoped, so that an object handed out can hold the apartment beyond the call
// that made it. Null means COM cannot be used on this thread.
ComUseRef EnterCom() {
    auto com = std::make_shared<ComUse>();
    return com->usable() ? com : nullptr;
}

// Keeps levels within 0 to 1 in both directions: -0.2 becomes 0, 1.3 becomes 1 and 0.5 passes
// unchanged.
float Clamp(float level) {
    if (!(level >= 0.0f)) return 0.0f;  // NaN too
    return level > 1.0f ? 1.0f : level;
}

// Any success code becomes 0, including S_FALSE, which SetMute returns when the mute state was
// already the one asked for.
int Result(HRESULT hr) {
    return SUCCEEDED(hr) ? 0 : UP_ENDPOINT_FAILED;
}

// The result code is dropped: callers test the pointer, which stays null when creation fails. The
// calling thread must already be in an apartment.
ComPtr<IMMDeviceEnumerator> CreateEnumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                     __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    return enumerator;
}

EDataFlow ToDataFlow(up_direction flow) {
    return flow == up_direction::input ? eCapture : eRender;
}

// Writes `id` only on success. A call that succeeds but yields no text counts as a failure, while
// an empty text is accepted.
bool IdOf(IMMDevice* device, up_text16* id) {
    win32::CoTaskMemString text;
    if (FAILED(device->GetId(text.put())) || !text.get()) return false;
    *id = text.get();
    return true;
}

std::optional<up_direction> FlowOf(IMMDevice* device) {
    ComPtr<IMMEndpoint> endpoint;
    EDataFlow flow;
    if (FAILED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void())) || !endpoint ||
        FAILED(endpoint->GetDataFlow(&flow)))
        return std::nullopt;
    if (flow == eRender) return up_direction::output;
    if (flow == eCapture) return up_direction::input;
    return std::nullopt;
}

// Master volume and mute of a whole endpoint, heard by all programs that play through it. It
// shares the apartment reference of the endpoint it came from, so it may outlive that endpoint.
class EndpointVolume : public up_volume_control {
  public:
    EndpointVolume(ComUseRef com, ComPtr<IAudioEndpointVolume> volume)
        : com_(std::move(com)), volume_(std::move(volume)) {}
    // The interface is released in the body, before any member is destroyed, while `com_` still
    // holds the apartment.
    ~EndpointVolume() override { volume_.reset(); }
    int get_level(float* level) override {
        float value = 0.0f;
        HRESULT hr = volume_->GetMasterVolumeLevelScalar(&value);
        // On failure the caller's `level` is left as it was; get_mute treats `muted` the same way.
        if (FAILED(hr)) return UP_ENDPOINT_FAILED;
        *level = Clamp(value);
        return 0;
    }
    int set_level(float level) override {
        // The null argument is the event context: change notifications then carry no id that would
        // tell a listener who made the change.
        return Result(volume_->SetMasterVolumeLevelScalar(Clamp(level), nullptr));
    }
    int get_mute(int32_t* muted) override {
        BOOL value = FALSE;
        if (FAILED(volume_->GetMute(&value))) return UP_ENDPOINT_FAILED;
        *muted = value ? 1 : 0;
        return 0;
    }
    int set_mute(int32_t muted) override {
        return Result(volume_->SetMute(muted ? TRUE : FALSE, nullptr));
    }

  private:
    ComUseRef com_;  // first in, last out
    ComPtr<IAudioEndpointVolume> volume_;
};

// The same contract as EndpointVolume, but for the process's session only: its level scales this
// process's sound and leaves the endpoint's master volume alone.
class SessionVolume : public up_volume_control {
  public:
    SessionVolume(ComUseRef com, ComPtr<ISimpleAudioVolume> volume)
        : com_(std::move(com)), volume_(std::move(volume)) {}
    ~SessionVolume() override { volume_.reset(); }
    int get_level(float* level) override {
        float value = 0.0f;
        if (FAILED(volume_->GetMasterVolume(&value))) return UP_ENDPOINT_FAILED;
        *level = Clamp(value);
        return 0;
    }
    int set_level(float level) override {
        return Result(volume_->SetMasterVolume(Clamp(level), nullptr));
    }
    int get_mute(int32_t* muted) override {
        BOOL value = FALSE;
        if (FAILED(volume_->GetMute(&value))) return UP_ENDPOINT_FAILED;
        *muted = value ? 1 : 0;
        return 0;
    }
    int set_mute(int32_t muted) override {
        return Result(volume_->SetMute(muted ? TRUE : FALSE, nullptr));
    }

  private:
    ComUseRef com_;
    ComPtr<ISimpleAudioVolume> volume_;
};

// Holds the session manager of one endpoint and hands out the process's session from it.
class Sessions : public up_session_manager {
  public:
    Sessions(ComUseRef com, ComPtr<IAudioSessionManager> manager)
        : com_(std::move(com)), manager_(std::move(manager)) {}
    ~Sessions() override { manager_.reset(); }
    std::unique_ptr<up_volume_control> process_session() override {
        ComPtr<ISimpleAudioVolume> volume;
        // The process's default session: no session id, not cross-process.
        if (FAILED(manager_->GetSimpleAudioVolume(nullptr, FALSE, volume.put())) || !volume)
            return nullptr;
        // The session gets its own copy of `com_`, so it stays usable after this manager is gone.
        // A failed allocation gives null, just as a failed query does.
        return std::unique_ptr<up_volume_control>(new (std::nothrow)
                                                      SessionVolume(com_, std::move(volume)));
    }

  private:
    ComUseRef com_;
    ComPtr<IAudioSessionManager> manager_;
};

class Endpoint : public up_endpoint {
  public:
    Endpoint(ComUseRef com, ComPtr<IMMDevice> device, up_text16 id, up_direction flow)
        : com_(std::move(com)), device_(std::move(device)), id_(std::move(id)), flow_(flow) {}
    ~Endpoint() override { device_.reset(); }
    const up_text16& id() const override { return id_; }
    up_direction flow() const override { return flow_; }
    std::unique_ptr<up_volume_control> activate_volume() override {
        ComPtr<IAudioEndpointVolume> volume;
        if (FAILED(device_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                     volume.put_void())) ||
            !volume)
            return nullptr;
        return std::unique_ptr<up_volume_control>(new (std::nothrow)
                                                      EndpointVolume(com_, std::move(volume)));
    }
    std::unique_ptr<up_session_manager> activate_sessions() override {
        ComPtr<IAudioSessionManager> manager;
        if (FAILED(device_->Activate(__uuidof(IAudioSessionManager), CLSCTX_ALL, nullptr,
                                     manager.put_void())) ||
            !manager)
            return nullptr;
        return std::unique_ptr<up_session_manager>(new (std::nothrow)
                                                       Sessions(com_, std::move(manager)));
    }

  private:
    ComUseRef com_;
    ComPtr<IMMDevice> device_;
    up_text16 id_;
    up_direction flow_;
};

// An opened endpoint, if it is active and has a render or capture flow.
std::unique_ptr<up_endpoint> Wrap(const ComUseRef& com, ComPtr<IMMDevice> device) {
    DWORD state = 0;
    if (!device || FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return nullptr;
    up_text16 id;
    std::optional<up_direction> flow = FlowOf(device.get());
    if (!IdOf(device.get(), &id) || !flow) return nullptr;
    return std::unique_ptr<up_endpoint>(new (std::nothrow)
                                            Endpoint(com, std::move(device), std::move(id), *flow));
}

class MmDeviceServices : public up_endpoint_services {
  public:
    int prepare_thread() override {
        return win32::EnsureThreadApartment() ? 0 : UP_ENDPOINT_UNREACHABLE;
    }

    int default_endpoint(up_direction flow, up_text16* id) override {
        id->clear();
        ComUseRef com = EnterCom();
        if (!com) return UP_ENDPOINT_UNREACHABLE;
        auto enumerator = CreateEnumerator();
        if (!enumerator) return UP_ENDPOINT_UNREACHABLE;
        ComPtr<IMMDevice> device;
        HRESULT hr =
            enumerator->GetDefaultAudioEndpoint(ToDataFlow(flow), eMultimedia, device.put());
        if (hr == E_NOTFOUND) return 1;
        if (FAILED(hr)) return UP_ENDPOINT_FAILED;
        if (hr != S_OK || !device) return 1;
        return IdOf(device.get(), id) ? 0 : UP_ENDPOINT_FAILED;
    }

    int active_endpoints(std::vector<up_endpoint_info>* endpoints) override {
        endpoints->clear();
        int rc = List(endpoints);
        // All or nothing: if the third of three endpoints fails, the two already added are removed
        // again.
        if (rc < 0) endpoints->clear();
        return rc;
    }

    // Null covers a null or unknown id, an endpoint that is not active and a COM failure; the
    // caller cannot tell them apart.
    std::unique_ptr<up_endpoint> open_endpoint(const TvChar16* id) override {
        if (!id) return nullptr;
        ComUseRef com = EnterCom();
        if (!com) return nullptr;
        auto enumerator = CreateEnumerator();
        ComPtr<IMMDevice> device;
        if (!enumerator || FAILED(enumerator->GetDevice(id, device.put()))) return nullptr;
        return Wrap(com, std::move(device));
    }

    std::unique_ptr<up_endpoint> open_default_endpoint(up_direction flow) override {
        ComUseRef com = EnterCom();
        if (!com) return nullptr;
        auto enumerator = CreateEnumerator();
        ComPtr<IMMDevice> device;
        if (!enumerator || enumerator->GetDefaultAudioEndpoint(ToDataFlow(flow), eMultimedia,
                                                               device.put()) != S_OK)
            return nullptr;
        return Wrap(com, std::move(device));
    }

    // No EnterCom here, as SwitchDefaultEndpoint sets up COM for itself.
    void set_default_endpoint(const TvChar16* id) override { win32::SwitchDefaultEndpoint(id); }

  private:
    // Appends as it goes and returns at the first failure, leaving a partial list for
    // active_endpoints to clear.
    static int List(std::vector<up_endpoint_info>* endpoints) {
        ComUseRef com = EnterCom();
        if (!com) return UP_ENDPOINT_UNREACHABLE;
        auto enumerator = CreateEnumerator();
        if (!enumerator) return UP_ENDPOINT_UNREACHABLE;
        ComPtr<IMMDeviceCollection> collection;
        if (FAILED(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, collection.put())))
            return UP_ENDPOINT_FAILED;
        UINT count = 0;
        if (FAILED(collection->GetCount(&count))) return UP_ENDPOINT_FAILED;
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            if (FAILED(collection->Item(i, device.put())) || !device) return UP_ENDPOINT_FAILED;
            up_endpoint_info info;
            // Stricter than IdOf: an entry with an empty id could not be opened later, so it fails
            // the whole listing.
            if (!IdOf(device.get(), &info.id) || info.id.empty()) return UP_ENDPOINT_FAILED;
            ComPtr<IPropertyStore> store;
            if (FAILED(device->OpenPropertyStore(STGM_READ, store.put())))
                return UP_ENDPOINT_FAILED;
            win32::ScopedPropVariant name;
            if (FAILED(store->GetValue(kFriendlyName, name.put()))) return UP_ENDPOINT_FAILED;
            // A missing name is no error: the endpoint is still listed, with the name fields left
            // as constructed.
            if (const wchar_t* text = name.text()) {
                info.hasFriendlyName = true;
                info.friendlyName = text;
            }
            info.flow = FlowOf(device.get());
            endpoints->push_back(std::move(info));
        }
        return 0;
    }
};
}  // namespace

// The first call creates the object, and the language makes that initialisation run once even with
// several threads. As it is never destroyed, the reference stays valid during process exit.
up_endpoint_services& up_os_endpoints() {
    static MmDeviceServices* services = new MmDeviceServices;  // never destroyed
    return *services;
}
