#include "desktop/os/windows/shell_events.hpp"

#include <shellapi.h>
#include <shobjidl.h>

namespace tavro::os {

std::optional<TrayClick> tray_click_from(UINT event, Rect icon) {
  TrayClick click;
  click.icon = icon;
  switch (event) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case NIN_KEYSELECT:
      click.is_click = true;
      click.left_button = true;
      // NIN_KEYSELECT comes without a separate press, so it counts as released, like WM_LBUTTONUP.
      click.released = event != WM_LBUTTONDOWN;
      return click;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      click.is_click = true;
      click.released = event == WM_RBUTTONUP || event == WM_MBUTTONUP;
      return click;
    case WM_LBUTTONDBLCLK:
      // The other flags keep TrayClick's defaults.
      click.left_button = true;
      return click;
    default:
      return std::nullopt;
  }
}

FocusVerdict judge_focus_loss(const FocusFacts& facts, int checks_left) {
  if (!facts.visible || !facts.focused_since_shown || facts.focus_is_ours || facts.dialog_open || facts.button_held)
    return FocusVerdict::keep;
  // With checks_left 2 the answer is look_again; with 1 it is hide.
  return checks_left > 1 ? FocusVerdict::look_again : FocusVerdict::hide;
}

DWORD open_files_dialog_options(DWORD current, bool folders) {
  const DWORD common = FOS_ALLOWMULTISELECT | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM;
  if (folders) return (current & ~DWORD(FOS_FILEMUSTEXIST)) | common | FOS_PICKFOLDERS;
  return (current & ~DWORD(FOS_PICKFOLDERS)) | common | FOS_FILEMUSTEXIST;
}

}  // namespace tavro::os
