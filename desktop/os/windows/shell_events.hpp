#pragma once

// What the Windows window makes of what the system tells it: the tray
// icon's callback messages, a focus loss, and the file-open dialog's options.
// Plain code, so the decisions are tested without a desktop.

#include <windows.h>

#include <optional>

#include "desktop/shell/window_behaviour.hpp"

namespace tavro::os {

// The tray icon's callback (NOTIFYICON_VERSION_4: the event is the low word
// of lParam) as a click the window behaviour understands; none for events
// that are no click (moves, balloons). Enter or space on the focused icon
// counts as a left click's release.
std::optional<TrayClick> tray_click_from(UINT event, Rect icon);

// What is known a moment after the window lost the focus.
struct FocusFacts {
  bool visible = false;
  bool focused_since_shown = false;  // it had the focus at all since shown
  bool focus_is_ours = false;        // the active window is one of ours (a dialog, say)
  bool dialog_open = false;          // the page's file dialog is up
  bool button_held = false;          // a drag from another program may be under way
};
enum class FocusVerdict { keep, look_again, hide };
// Focus losses also come falsely (right after showing, while a dialog of
// ours opens): the window goes only when the focus stayed elsewhere for
// `checks_left` looks in a row.
FocusVerdict judge_focus_loss(const FocusFacts& facts, int checks_left);

// The page's file dialog: several existing files and no folders, or with
// `folders` several folders and no files; file-system paths only; the rest
// as the dialog had it.
DWORD open_files_dialog_options(DWORD current, bool folders);

}  // namespace tavro::os
