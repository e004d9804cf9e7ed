#pragma once

// Calling the Windows Runtime from plain C++: the thread's apartment, owned
// strings, class factories and instances, and waiting for an asynchronous
// operation.

#include <inspectable.h>
#include <windows.h>
#include <winstring.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "desktop/os/windows/com_ref.hpp"
#include "desktop/os/windows/winrt_abi.hpp"

namespace tavro::os::winrt {

// "<what>: <the system's message for `result`>".
Error runtime_error(std::string what, HRESULT result);

// Joins the calling thread to the multithreaded apartment for this object's
// life, unless the thread already belongs to an apartment.
struct RuntimeApartment {
  RuntimeApartment();
  ~RuntimeApartment();
  RuntimeApartment(const RuntimeApartment&) = delete;
  RuntimeApartment& operator=(const RuntimeApartment&) = delete;
  // Why the thread could not join one; empty when it did or already had one.
  Result<void> joined;

 private:
  bool leave_ = false;
};

// An HSTRING this object owns.
struct HString {
  HSTRING h = nullptr;
  HString() = default;
  HString(HString&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  HString& operator=(HString&&) = delete;
  HString(const HString&) = delete;
  ~HString();
};
Result<HString> make_hstring(std::wstring_view text);

// The activation factory (or statics) of runtime class `class_name` under
// interface `iid`, which must be T's.
Result<void> get_class_factory(const wchar_t* class_name, const IID& iid, void** factory);
template <class T>
Result<ComRef<T>> class_factory(const wchar_t* class_name, const IID& iid) {
  ComRef<T> factory;
  auto got = get_class_factory(class_name, iid, reinterpret_cast<void**>(factory.put()));
  if (!got) return std::unexpected(got.error());
  return factory;
}
// A new instance of runtime class `class_name` made by its default
// constructor.
Result<ComRef<IInspectable>> activate(const wchar_t* class_name);

// Waits until `operation` (any IAsyncOperation or IAsyncAction) completes;
// fails with its error, or when it was cancelled.
Result<void> await_completion(IInspectable* operation);

// Waits for `operation` and takes its result (an interface pointer comes
// with a reference the caller takes over).
template <class T>
Result<T> await_result(IAsyncOperation<T>* operation) {
  if (auto done = await_completion(operation); !done) return std::unexpected(done.error());
  T value{};
  if (HRESULT result = operation->GetResults(&value); FAILED(result))
    return std::unexpected(runtime_error("cannot take the operation's result", result));
  return value;
}

}  // namespace tavro::os::winrt
