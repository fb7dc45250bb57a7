// The device set on Windows: the endpoint notifications of the multimedia device enumerator.
#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "port/common/os_device_set.h"
#include "port/win32/com.h"

namespace {

// Counts endpoints added, removed or changed in state; the wave devices follow the endpoints.
class DeviceEvents : public IMMNotificationClient {
  public:
    uint64_t count() const { return count_.load(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Made once and never destroyed: the enumerator may call it until the process ends.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return Bump(); }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return Bump(); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return Bump(); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

  private:
    HRESULT Bump() {
        ++count_;
        return S_OK;
    }
    std::atomic<uint64_t> count_{0};
};

// The registration, made at the first look. The enumerator is kept for the process, and with it
// the apartment of the thread that made it: a thread without COM joins the multithreaded one for
// good rather than leave it under a live registration.
class Watch {
  public:
    Watch() {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return;
        if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), enumerator_.put_void())) ||
            !enumerator_) {
            return;
        }
        registered_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(&events_));
    }

    // Without a registration nothing would tell of a change: every look then counts as one.
    uint64_t Signature() {
        if (!registered_) return ++unwatched_;
        return events_.count();
    }

  private:
    DeviceEvents events_;
    win32::ComPtr<IMMDeviceEnumerator> enumerator_;
    bool registered_ = false;
    uint64_t unwatched_ = 0;
};

}  // namespace

// The notifications come on their own: every look is settled.
uint64_t up_os_device_set_signature(up_device_look) {
    static Watch* watch = new (std::nothrow) Watch;  // never destroyed, see Watch
    static uint64_t unwatched = 0;                   // under the caller's lock
    return watch ? watch->Signature() : ++unwatched;
}
