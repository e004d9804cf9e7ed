/*
 * Builds the start options that WebView2 reads back over COM. environment_options makes one scheme
 * registration, puts it in the options object and returns that object in a ComRef; WebView2 then
 * queries for the interfaces it knows and calls the getters. The simple properties pass through
 * the give and take overloads, while the two list properties allocate their arrays themselves.
 * Both objects live by a Counted member, so an unbalanced AddRef or Release leaks them or deletes
 * them too early.
 */
#include "desktop/os/windows/webview2_options.hpp"

#include <webview2_target_version.h>

#include <string>
#include <vector>

#include "desktop/os/windows/page_messages.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// A property's value handed out or taken in.
HRESULT give(BOOL value, BOOL* out) {
  *out = value;
  return S_OK;
}
HRESULT give(const std::wstring& text, LPWSTR* out) {
  *out = co_string(text);
  // A null from co_string is the failure case, so the caller sees E_OUTOFMEMORY with a null
  // string.
  return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT take(BOOL& into, BOOL value) {
  into = value;
  return S_OK;
}
HRESULT take(std::wstring& into, LPCWSTR value) {
  // A null pointer clears the property: constructing a std::wstring from null would be undefined.
  into = value ? value : L"";
  return S_OK;
}

// The reference count of a hand-made COM object, which goes at zero.
template <class Self>
struct Counted {
  // Starts at one, the reference its creator holds. A QueryInterface that succeeds makes it 2, and
  // two releases bring it back to 0.
  std::atomic<ULONG> refs{1};
  ULONG add() { return ++refs; }
  ULONG release(Self* self) {
    // The result is kept in a local because `refs` lives inside the object that the next line may
    // delete. Testing `refs` again would also race with a release on another thread.
    ULONG left = --refs;
    // Deletes through the concrete type: COM interfaces have no virtual destructor, so deleting
    // through an interface pointer would not destroy the strings and vectors.
    if (left == 0) delete self;
    return left;
  }
};

struct SchemeRegistration final : ICoreWebView2CustomSchemeRegistration {
  Counted<SchemeRegistration> counted;
  std::wstring name;
  // The origins whose pages may request this scheme.
  std::vector<std::wstring> origins;
  // Secure, so that a page served over https may load from the scheme without it counting as mixed
  // content.
  BOOL secure = TRUE;
  // With an authority, the scheme's addresses have a host after "://", as https ones do.
  BOOL authority = TRUE;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2CustomSchemeRegistration) {
      *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counted.add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counted.release(this); }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* value) override { return give(name, value); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return give(secure, value); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override { return take(secure, value); }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** values) override {
    *values = static_cast<LPWSTR*>(CoTaskMemAlloc(origins.size() * sizeof(LPWSTR)));
    // The array comes from the COM allocator because the caller frees it with CoTaskMemFree.
    if (*values == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < origins.size(); ++i) (*values)[i] = co_string(origins[i]);
    *count = static_cast<UINT32>(origins.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* values) override {
    // Replaces the former list and copies each string, so the caller may free its array after the
    // call. None of the `count` pointers may be null.
    origins.assign(values, values + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return give(authority, value); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override { return take(authority, value); }
};

struct EnvironmentOptions final : ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4 {
  Counted<EnvironmentOptions> counted;
  // The version comes from the SDK's header, so building against a newer SDK raises the oldest
  // runtime accepted.
  std::wstring arguments, language, target_version = CORE_WEBVIEW_TARGET_PRODUCT_VERSION;
  BOOL single_sign_on = FALSE;
  std::vector<ComRef<ICoreWebView2CustomSchemeRegistration>> schemes;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Both bases derive from IUnknown, and COM tells objects apart by their IUnknown pointer, so
    // that request must give the same base every time. The casts matter: the two interfaces sit at
    // different addresses within the object.
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // One override serves both bases, so references taken through either interface share one count.
  ULONG STDMETHODCALLTYPE AddRef() override { return counted.add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counted.release(this); }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(arguments, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return take(arguments, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(language, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return take(language, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(target_version, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return take(target_version, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    return give(single_sign_on, value);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    return take(single_sign_on, value);
  }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** values) override {
    *values = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (*values == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes.size(); ++i) {
      // Every pointer handed out carries a reference of its own, which the caller releases;
      // without it that release would take away the one `schemes` holds.
      schemes[i]->AddRef();
      (*values)[i] = schemes[i].p;
    }
    *count = static_cast<UINT32>(schemes.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** values) override {
    schemes.clear();
    for (UINT32 i = 0; i < count; ++i) {
      // The caller keeps its own reference, so the list needs another for as long as it holds the
      // registration.
      values[i]->AddRef();
      schemes.emplace_back(values[i]);
    }
    return S_OK;
  }
};

}  // namespace

ComRef<ICoreWebView2EnvironmentOptions> environment_options() {
  // "tavro-asset" from picture_origin; the page's origin without its "/".
  auto* pictures = new SchemeRegistration;
  // Takes what stands before the first ':', here 11 characters. Without a ':' find gives npos and
  // the whole text would become the name.
  std::string_view scheme = picture_origin.substr(0, picture_origin.find(':'));
  pictures->name = wide_from_utf8(scheme);
  std::string_view page = page_origin.substr(0, page_origin.size() - 1);
  pictures->origins.push_back(wide_from_utf8(page));
  auto* options = new EnvironmentOptions;
  // The first reference of the new object goes to the list, and that of `options` to the returned
  // ComRef, so nothing is released here.
  options->schemes.emplace_back(pictures);
  return ComRef<ICoreWebView2EnvironmentOptions>(options);
}

}  // namespace tavro::os
