/*
 * Wraps the Win32 calls that hand out text or need set-up, returning standard strings so that no
 * system buffer has to be freed by the caller. The conversions and the token query ask for the
 * size first and then fill a buffer of that size. win32_error and current_user_sid both build on
 * text the system allocates, which they copy and free before returning.
 */
#include "desktop/os/windows/win32_text.hpp"

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tavro::os {

std::wstring wide_from_utf8(std::string_view text) {
  // The API treats a length of 0 as an error, so empty text never gets there.
  if (text.empty()) return {};
  // With an explicit length the size counts no terminator: the two bytes of "é" give 1. As the
  // flags are 0, malformed bytes become U+FFFD instead of failing the call.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

Error win32_error(std::string what, DWORD code) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `message`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as there
  // are no arguments for them.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string reason;
  if (length > 0 && message != nullptr) {
    reason = utf8_from_wide(std::wstring_view(message, length));
    // System messages end in a full stop and a line break: code 5 gives "Access is denied.\r\n",
    // which becomes "Access is denied".
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
      reason.pop_back();
  } else if (code & 0x80000000u) {
    // An HRESULT the system has no text for: in the form its documentation
    // lists it.
    char hex[16];
    // Takes 11 of the 16 characters: "0x", eight digits and the terminator.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    reason = std::string("error ") + hex;
  } else {
    reason = "error " + std::to_string(code);
  }
  if (message != nullptr) LocalFree(message);
  return Error{std::move(what) + ": " + reason, nullptr, std::nullopt};
}

std::optional<std::wstring> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  // Meant to fail: with no buffer it just reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Holds the TOKEN_USER and, behind it, the SID it points to, so it has to outlive the conversion
  // below.
  std::vector<unsigned char> buffer(size);
  bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!read) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

HWND create_message_window(const wchar_t* class_name, WNDPROC on_message) {
  WNDCLASSW description{};
  description.lpfnWndProc = on_message;
  description.hInstance = GetModuleHandleW(nullptr);
  description.lpszClassName = class_name;
  // When the name is already registered, the window gets the procedure registered first, so one
  // class name must go with one `on_message`.
  RegisterClassW(&description);  // fails harmlessly when already registered
  return CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, description.hInstance, nullptr);
}

}  // namespace tavro::os
