/*
 * Wraps the Windows audio endpoint interfaces in two small classes that report plain HRESULTs or
 * bools. A DeviceEnumerator must be created first; it then lists endpoints, finds the default one
 * or opens a device. That device goes to EndpointVolumes::Open, which activates the master volume
 * and the session manager for the level and mute calls. Used before these steps, the methods fail
 * with E_POINTER or false instead of touching a null interface.
 */
#include "port/win32/mmdevice.h"

namespace win32 {
namespace {
// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14: declared here so that no GUID library is needed.
const PROPERTYKEY kFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
}  // namespace

HRESULT DeviceEnumerator::Create(DWORD clsctx) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, clsctx,
                            __uuidof(IMMDeviceEnumerator), enumerator_.put_void());
}

// On failure `id` keeps its old value, so callers that need it empty must clear it first.
HRESULT EndpointId(IMMDevice* device, std::wstring& id) {
    CoTaskMemString text;
    HRESULT hr = device->GetId(text.put());
    if (FAILED(hr)) return hr;
    // A std::wstring cannot be assigned from a null pointer, so a missing text becomes an empty
    // id.
    id = text.get() ? text.get() : L"";
    return hr;
}

HRESULT DeviceEnumerator::DefaultEndpointId(EDataFlow flow, std::wstring& id) const {
    id.clear();
    if (!enumerator_) return E_POINTER;
    ComPtr<IMMDevice> device;
    HRESULT hr = enumerator_->GetDefaultAudioEndpoint(flow, eMultimedia, device.put());
    // Tested before FAILED, since E_NOTFOUND is a failure code and having no default endpoint is
    // an ordinary answer here.
    if (hr == E_NOTFOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    if (hr != S_OK || !device) return hr;
    return EndpointId(device.get(), id);
}

// The first failing call ends the listing with its code, and the entries gathered up to then stay
// in `out`. Use the list only after a success.
HRESULT DeviceEnumerator::ListActive(std::vector<EndpointEntry>& out) const {
    out.clear();
    if (!enumerator_) return E_POINTER;
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return hr;
    out.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        hr = collection->Item(i, device.put());
        if (FAILED(hr)) return hr;
        EndpointEntry entry;
        hr = EndpointId(device.get(), entry.id);
        if (FAILED(hr)) return hr;
        ComPtr<IPropertyStore> store;
        hr = device->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return hr;
        ScopedPropVariant name;
        hr = store->GetValue(kFriendlyName, name.put());
        if (FAILED(hr)) return hr;
        if (const wchar_t* text = name.text()) {
            entry.hasName = true;
            entry.friendlyName = text;
        }
        if (auto endpoint = device.As<IMMEndpoint>()) {
            EDataFlow flow;
            // `flow` is copied only after a successful query, so the entry's default stands
            // otherwise.
            if (SUCCEEDED(endpoint->GetDataFlow(&flow))) entry.flow = flow;
        }
        out.push_back(std::move(entry));
    }
    return S_OK;
}

// `flow` plays no part when an id is given: the device is returned whatever its direction or
// state.
HRESULT DeviceEnumerator::Open(const wchar_t* id, EDataFlow flow, ComPtr<IMMDevice>& out) const {
    if (!enumerator_) return E_POINTER;
    if (id) return enumerator_->GetDevice(id, out.put());
    return enumerator_->GetDefaultAudioEndpoint(flow, eMultimedia, out.put());
}

// The volume is activated first. If only the session manager fails, the result is an error but
// `volume_` stays set, so has_volume() is true and the master calls still work.
HRESULT EndpointVolumes::Open(IMMDevice* device) {
    if (!device) return E_POINTER;
    HRESULT hr =
        device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume_.put_void());
    if (FAILED(hr)) return hr;
    return device->Activate(__uuidof(IAudioSessionManager), CLSCTX_ALL, nullptr,
                            sessions_.put_void());
}

bool EndpointVolumes::Level(float& level) const {
    return volume_ && SUCCEEDED(volume_->GetMasterVolumeLevelScalar(&level));
}

// The level goes through unclamped; the system refuses values outside 0 to 1, and that shows as
// false.
bool EndpointVolumes::SetLevel(float level) const {
    return volume_ && SUCCEEDED(volume_->SetMasterVolumeLevelScalar(level, nullptr));
}

// BOOL is an int, so it is read into a local and converted; `muted` changes only on success.
bool EndpointVolumes::Muted(bool& muted) const {
    BOOL value = FALSE;
    if (!volume_ || FAILED(volume_->GetMute(&value))) return false;
    muted = value != FALSE;
    return true;
}

bool EndpointVolumes::SetMuted(bool muted) const {
    return volume_ && SUCCEEDED(volume_->SetMute(muted ? TRUE : FALSE, nullptr));
}

// Asked for anew on each session call, not cached. Null when there is no session manager or the
// query fails, which the callers turn into false.
ComPtr<ISimpleAudioVolume> EndpointVolumes::Session() const {
    ComPtr<ISimpleAudioVolume> session;
    // The process's default session: no session id, not cross-process.
    if (sessions_) sessions_->GetSimpleAudioVolume(nullptr, FALSE, session.put());
    return session;
}

bool EndpointVolumes::SessionLevel(float& level) const {
    auto session = Session();
    return session && SUCCEEDED(session->GetMasterVolume(&level));
}

// Changes this process's share only, while SetLevel moves the endpoint for every program.
bool EndpointVolumes::SetSessionLevel(float level) const {
    auto session = Session();
    return session && SUCCEEDED(session->SetMasterVolume(level, nullptr));
}

bool EndpointVolumes::SessionMuted(bool& muted) const {
    auto session = Session();
    BOOL value = FALSE;
    if (!session || FAILED(session->GetMute(&value))) return false;
    muted = value != FALSE;
    return true;
}

bool EndpointVolumes::SetSessionMuted(bool muted) const {
    auto session = Session();
    return session && SUCCEEDED(session->SetMute(muted ? TRUE : FALSE, nullptr));
}

}  // namespace win32
