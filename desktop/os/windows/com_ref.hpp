#pragma once

// A holder for one COM interface reference, without MSVC's WRL.

#include <objbase.h>
#include <windows.h>

#include <utility>

namespace tavro::os {

// Holds one reference to a COM interface.
template <class T>
struct ComRef {
  T* p = nullptr;

  ComRef() = default;
  explicit ComRef(T* taken) : p(taken) {}  // takes over a reference already held
  ComRef(const ComRef& other) : p(other.p) {
    if (p) p->AddRef();
  }
  ComRef(ComRef&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  ~ComRef() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() {
    *this = ComRef();
    return &p;
  }
  explicit operator bool() const { return p != nullptr; }

  // The same object under another of its interfaces; empty when it has none.
  template <class U>
  ComRef<U> as(const IID& iid) const {
    ComRef<U> other;
    if (p) p->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }
};

}  // namespace tavro::os
