#pragma once

// The little COM WebView2 needs from its host without MSVC's WRL: callback
// objects made from lambdas and text handed out in COM's own allocation.

#include <windows.h>
#include <objbase.h>

// WebView2.h is written for MSVC: its pragmas are unknown to GCC.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#include <WebView2.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <string>
#include <utility>

#include "desktop/os/windows/com_ref.hpp"

namespace tavro::os {

// A COM object for interface I whose one method Invoke calls `fn`. WebView2's
// handlers all have this shape.
template <class I, class Method, class Fn>
struct Handler;

template <class I, class... Args, class Fn>
struct Handler<I, HRESULT (STDMETHODCALLTYPE I::*)(Args...), Fn> final : I {
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == iid_ || riid == IID_IUnknown) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID& iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler holding one reference, which the returned ComRef owns.
template <class I, class Fn>
ComRef<I> make_handler(const IID& iid, Fn fn) {
  return ComRef<I>(new Handler<I, decltype(&I::Invoke), Fn>(iid, std::move(fn)));
}

// A copy of `text` in COM's allocation, for an out-parameter.
inline LPWSTR co_string(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

// Text WebView2 handed out, freed with it.
struct CoText {
  LPWSTR p = nullptr;
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { CoTaskMemFree(p); }
  std::wstring_view view() const { return p ? std::wstring_view(p) : std::wstring_view(); }
};

}  // namespace tavro::os
