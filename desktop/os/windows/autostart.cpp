#include "desktop/os/autostart.hpp"

#include <windows.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// The user's list of programs run at logon, and where Task Manager's
// "Startup apps" records that the user switched one of them off.
constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* value_name = L"Tavro";

}  // namespace

Result<void> enable_autostart(const std::filesystem::path& program) {
  // Quoted, since the path may hold spaces; no arguments.
  std::wstring command = L"\"" + program.wstring() + L"\"";
  LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, run_key, value_name, REG_SZ, command.c_str(),
                                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return std::unexpected(win32_error("could not add Tavro to the logon programs", status));
  // Switching it on here overrides an earlier "off" in Task Manager.
  status = RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key, value_name);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return std::unexpected(win32_error("could not switch Tavro on in the startup apps", status));
  return {};
}

Result<void> disable_autostart() {
  LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, value_name);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return std::unexpected(win32_error("could not remove Tavro from the logon programs", status));
  return {};
}

Result<bool> autostart_is_enabled() {
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, run_key, value_name, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return std::unexpected(win32_error("could not read the logon programs", status));
  // Task Manager's record: its first byte is even while the entry is on.
  BYTE approval[12] = {};
  DWORD approval_size = sizeof approval;
  status = RegGetValueW(HKEY_CURRENT_USER, approved_key, value_name, RRF_RT_REG_BINARY, nullptr, approval,
                        &approval_size);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) return std::unexpected(win32_error("could not read the startup apps", status));
  return approval_size == 0 || (approval[0] & 1) == 0;
}

}  // namespace tavro::os
