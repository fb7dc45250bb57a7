// A small in-process COM server that a test registers under the system policy object's class
// ids (Wine has no such object). Every method past IUnknown records its slot and its first two
// arguments, read back through FakePolicyLastCall. A call in the slot of the loaded variant
// also does what the system's object does for the multimedia role: it makes the endpoint Wine's
// default of its flow (Wine keeps that choice in the registry, by endpoint id).
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <utility>

namespace {
constexpr int kSlots = 24;

struct Recorded {
    CRITICAL_SECTION lock;
    int calls = 0;
    int slot = -1;
    int role = -1;
    wchar_t id[512] = {};
    Recorded() { InitializeCriticalSection(&lock); }
};
Recorded g_recorded;
std::atomic<long> g_objects{0};

struct FakeObject {
    void* const* vtable;
    std::atomic<long> refs{1};
    IID iid;
};

HRESULT STDMETHODCALLTYPE QueryInterfaceImpl(FakeObject* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == self->iid) {
        ++self->refs;
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE AddRefImpl(FakeObject* self) {
    return static_cast<ULONG>(++self->refs);
}
ULONG STDMETHODCALLTYPE ReleaseImpl(FakeObject* self) {
    long left = --self->refs;
    if (left == 0) {
        delete self;
        --g_objects;
    }
    return static_cast<ULONG>(left);
}

const IID kIid60 = {0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};

void MakeWineDefault(const wchar_t* id) {
    // Wine's render endpoint ids begin {0.0.0., its capture endpoint ids {0.0.1.
    const wchar_t* value = nullptr;
    if (wcsncmp(id, L"{0.0.0.", 7) == 0) value = L"DefaultOutput";
    if (wcsncmp(id, L"{0.0.1.", 7) == 0) value = L"DefaultInput";
    if (!value) return;
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", value, REG_SZ, id,
                    static_cast<DWORD>((wcslen(id) + 1) * sizeof(wchar_t)));
}

template <int Slot>
HRESULT STDMETHODCALLTYPE Method(FakeObject* self, const wchar_t* id, int role) {
    int variantSlot = self->iid == kIid60 ? 12 : 13;
    if (Slot == variantSlot && id && role == 1) MakeWineDefault(id);
    EnterCriticalSection(&g_recorded.lock);
    ++g_recorded.calls;
    g_recorded.slot = Slot;
    g_recorded.role = role;
    if (id) wcsncpy(g_recorded.id, id, 511);
    LeaveCriticalSection(&g_recorded.lock);
    return S_OK;
}

template <int... Slots>
void* const* MakeTable(std::integer_sequence<int, Slots...>) {
    static void* const table[] = {
        reinterpret_cast<void*>(&QueryInterfaceImpl), reinterpret_cast<void*>(&AddRefImpl),
        reinterpret_cast<void*>(&ReleaseImpl), reinterpret_cast<void*>(&Method<Slots + 3>)...};
    return table;
}
void* const* ObjectTable() {
    return MakeTable(std::make_integer_sequence<int, kSlots - 3>());
}

// The class factory: one per process, never freed.
struct Factory : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* object = new FakeObject{ObjectTable(), {1}, riid};
        ++g_objects;
        HRESULT hr = QueryInterfaceImpl(object, riid, out);
        ReleaseImpl(object);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;
}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID riid, void** out) {
    return g_factory.QueryInterface(riid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return S_FALSE;
}

// The number of calls so far, and the slot, id and role of the last one; `live` the objects not
// yet released.
extern "C" int FakePolicyLastCall(int* slot, wchar_t* id, int idCapacity, int* role, long* live) {
    EnterCriticalSection(&g_recorded.lock);
    int calls = g_recorded.calls;
    *slot = g_recorded.slot;
    *role = g_recorded.role;
    wcsncpy(id, g_recorded.id, static_cast<size_t>(idCapacity));
    id[idCapacity - 1] = 0;
    LeaveCriticalSection(&g_recorded.lock);
    *live = g_objects;
    return calls;
}
