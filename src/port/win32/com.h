// RAII for the COM runtime's objects: apartments, interface references, PROPVARIANTs and
// CoTaskMem strings, so every early return releases what it took.
#pragma once

#include <objbase.h>
#include <propidl.h>
#include <windows.h>

#include <utility>

namespace win32 {

// COM for this thread, apartment-threaded, for good: the catalogue's thread keeps it ready for
// the mixer. A thread already in another apartment (RPC_E_CHANGED_MODE) can use COM as it is.
inline bool EnsureThreadApartment() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

// CoInitialize for one scope; undone only when it was done.
class ScopedComInit {
  public:
    ScopedComInit() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ScopedComInit() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ScopedComInit(const ScopedComInit&) = delete;
    ScopedComInit& operator=(const ScopedComInit&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

  private:
    HRESULT hr_;
};

// An owned interface reference.
template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out-parameter: releases what is held first.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* release() { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

class ScopedPropVariant {
  public:
    ScopedPropVariant() { PropVariantInit(&value_); }
    ~ScopedPropVariant() { PropVariantClear(&value_); }
    ScopedPropVariant(const ScopedPropVariant&) = delete;
    ScopedPropVariant& operator=(const ScopedPropVariant&) = delete;
    PROPVARIANT* put() {
        PropVariantClear(&value_);
        return &value_;
    }
    const PROPVARIANT& get() const { return value_; }
    // The wide text it holds, or null.
    const wchar_t* text() const {
        return value_.vt == VT_LPWSTR && value_.pwszVal ? value_.pwszVal : nullptr;
    }

  private:
    PROPVARIANT value_;
};

// A string the COM runtime allocated for the caller.
class CoTaskMemString {
  public:
    CoTaskMemString() = default;
    ~CoTaskMemString() { CoTaskMemFree(p_); }
    CoTaskMemString(const CoTaskMemString&) = delete;
    CoTaskMemString& operator=(const CoTaskMemString&) = delete;
    LPWSTR* put() {
        CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }
    const wchar_t* get() const { return p_; }

  private:
    LPWSTR p_ = nullptr;
};

}  // namespace win32
