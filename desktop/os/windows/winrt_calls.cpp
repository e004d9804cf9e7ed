#include "desktop/os/windows/winrt_calls.hpp"

#include <roapi.h>

#include "desktop/os/windows/win32_text.hpp"
#include "desktop/os/windows/winrt_abi.hpp"

namespace tavro::os::winrt {

Error runtime_error(std::string what, HRESULT result) {
  return win32_error(std::move(what), static_cast<DWORD>(result));
}

RuntimeApartment::RuntimeApartment() {
  HRESULT result = RoInitialize(RO_INIT_MULTITHREADED);
  if (SUCCEEDED(result)) {
    leave_ = true;  // S_FALSE too: each successful call is matched by one RoUninitialize
  } else if (result != RPC_E_CHANGED_MODE) {
    // RPC_E_CHANGED_MODE: a single-threaded apartment already, which serves
    // these calls as well.
    joined = std::unexpected(runtime_error("cannot use the Windows Runtime", result));
  }
}

RuntimeApartment::~RuntimeApartment() {
  if (leave_) RoUninitialize();
}

HString::~HString() {
  if (h) WindowsDeleteString(h);
}

Result<HString> make_hstring(std::wstring_view text) {
  HString made;
  HRESULT result = WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &made.h);
  if (FAILED(result)) return std::unexpected(runtime_error("cannot make a runtime string", result));
  return made;
}

Result<void> get_class_factory(const wchar_t* class_name, const IID& iid, void** factory) {
  auto name = make_hstring(class_name);
  if (!name) return std::unexpected(name.error());
  HRESULT result = RoGetActivationFactory(name->h, iid, factory);
  if (FAILED(result)) return std::unexpected(runtime_error("no " + utf8_from_wide(class_name), result));
  return {};
}

Result<ComRef<IInspectable>> activate(const wchar_t* class_name) {
  auto name = make_hstring(class_name);
  if (!name) return std::unexpected(name.error());
  ComRef<IInspectable> instance;
  HRESULT result = RoActivateInstance(name->h, instance.put());
  if (FAILED(result)) return std::unexpected(runtime_error("no " + utf8_from_wide(class_name), result));
  return instance;
}

Result<void> await_completion(IInspectable* operation) {
  ComRef<IAsyncInfo> info;
  HRESULT result = operation->QueryInterface(iid_async_info, reinterpret_cast<void**>(info.put()));
  if (FAILED(result)) return std::unexpected(runtime_error("not an asynchronous operation", result));
  // Polled rather than given a completion handler: the handler's interface
  // id differs per result type, and these calls are rare and short, except
  // when Windows asks the user, who then takes as long as they take.
  AsyncState state = async_started;
  for (;;) {
    result = info->get_Status(&state);
    if (FAILED(result)) return std::unexpected(runtime_error("cannot follow an asynchronous operation", result));
    if (state != async_started) break;
    Sleep(10);
  }
  if (state == async_completed) return {};
  if (state == async_canceled) return fail("the operation was cancelled");
  HRESULT error = E_FAIL;
  info->get_ErrorCode(&error);
  return std::unexpected(runtime_error("the operation failed", error));
}

}  // namespace tavro::os::winrt
