// The Windows audio endpoint services (MMDevice, endpoint and session volume) behind small RAII
// wrappers. Every call needs COM initialised on the calling thread.
#pragma once

#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <string>
#include <vector>

#include "port/win32/com.h"

namespace win32 {

struct EndpointEntry {
    std::wstring id;
    EDataFlow flow = eRender;  // eRender when the endpoint does not say
    bool hasName = false;      // false: no friendly name text
    std::wstring friendlyName;
};

class DeviceEnumerator {
  public:
    // clsctx: CLSCTX_INPROC_SERVER or CLSCTX_ALL.
    HRESULT Create(DWORD clsctx);
    explicit operator bool() const { return static_cast<bool>(enumerator_); }
    IMMDeviceEnumerator* get() const { return enumerator_.get(); }

    // The default endpoint's id for eMultimedia: S_OK with the id, or a non-negative result
    // (E_NOTFOUND counts as one) with an empty id; negative on failure.
    HRESULT DefaultEndpointId(EDataFlow flow, std::wstring& id) const;
    // The active endpoints of both flows, in the services' order.
    HRESULT ListActive(std::vector<EndpointEntry>& out) const;
    // The endpoint of `id`, or the default endpoint of `flow` for a null id.
    HRESULT Open(const wchar_t* id, EDataFlow flow, ComPtr<IMMDevice>& out) const;

  private:
    ComPtr<IMMDeviceEnumerator> enumerator_;
};

// Reads the endpoint's id into `id`.
HRESULT EndpointId(IMMDevice* device, std::wstring& id);

// An endpoint's master volume and mute, and the process's own session on it.
class EndpointVolumes {
  public:
    HRESULT Open(IMMDevice* device);
    bool has_volume() const { return static_cast<bool>(volume_); }

    bool Level(float& level) const;  // false when the query fails
    bool SetLevel(float level) const;
    bool Muted(bool& muted) const;
    bool SetMuted(bool muted) const;

    bool SessionLevel(float& level) const;
    bool SetSessionLevel(float level) const;
    bool SessionMuted(bool& muted) const;
    bool SetSessionMuted(bool muted) const;

  private:
    ComPtr<ISimpleAudioVolume> Session() const;
    ComPtr<IAudioEndpointVolume> volume_;
    ComPtr<IAudioSessionManager> sessions_;
};

}  // namespace win32
