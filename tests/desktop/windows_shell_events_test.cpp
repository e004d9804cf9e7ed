// What the Windows window makes of the tray icon's messages, of a focus
// loss, and the file dialog's options, the last against the system's own
// dialog.

#include "desktop/os/windows/shell_events.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <shobjidl.h>

namespace tavro::test {
namespace {

using os::FocusFacts;
using os::FocusVerdict;

TEST(ShellEvents, TrayMessagesAsClicks) {
  struct Case {
    UINT event;
    // click tells whether the message counts, left which button it belongs to, and released
    // whether it ends the press. A double click still yields a result but with click false, unlike
    // the messages further down that yield none.
    bool click, left, released;
  };
  // NIN_KEYSELECT comes from the keyboard and has no down and up pair, so it counts as a finished
  // left click.
  const Case cases[] = {
      {WM_LBUTTONDOWN, true, true, false},  {WM_LBUTTONUP, true, true, true},
      {NIN_KEYSELECT, true, true, true},    {WM_RBUTTONDOWN, true, false, false},
      {WM_RBUTTONUP, true, false, true},    {WM_MBUTTONUP, true, false, true},
      {WM_LBUTTONDBLCLK, false, true, false},
  };
  Rect icon{1800, 1040, 24, 24};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto click = os::tray_click_from(c.event, icon);
    ASSERT_TRUE(click);
    EXPECT_EQ(click->is_click, c.click);
    EXPECT_EQ(click->left_button, c.left);
    EXPECT_EQ(click->released, c.released);
    EXPECT_EQ(click->icon.x, 1800);
    EXPECT_EQ(click->icon.width, 24);
  }
  // A mouse click also brings NIN_SELECT after its button-up: counting it
  // too would open and close the window at once.
  for (UINT other : {UINT(WM_MOUSEMOVE), UINT(NIN_SELECT), UINT(NIN_BALLOONSHOW), UINT(WM_CONTEXTMENU)})
    EXPECT_FALSE(os::tray_click_from(other, icon)) << other;
}

TEST(ShellEvents, AFocusLossHidesOnlyWhenTheFocusStaysAway) {
  FocusFacts away;
  away.visible = true;
  away.focused_since_shown = true;
  // The second argument counts the looks left, this one included. With 3 or 2 the verdict is put
  // off, and with 1 the window hides if the facts still say the focus is away.
  EXPECT_EQ(os::judge_focus_loss(away, 3), FocusVerdict::look_again);
  EXPECT_EQ(os::judge_focus_loss(away, 2), FocusVerdict::look_again);
  EXPECT_EQ(os::judge_focus_loss(away, 1), FocusVerdict::hide);

  struct Case {
    const char* why;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*change)(FocusFacts&);
  };
  const Case keeps[] = {
      {"hidden already", [](FocusFacts& f) { f.visible = false; }},
      {"never had the focus since shown", [](FocusFacts& f) { f.focused_since_shown = false; }},
      {"the focus went to a window of ours", [](FocusFacts& f) { f.focus_is_ours = true; }},
      {"the file dialog is up", [](FocusFacts& f) { f.dialog_open = true; }},
      {"a button is held: a drag may come in", [](FocusFacts& f) { f.button_held = true; }},
  };
  for (const auto& c : keeps) {
    SCOPED_TRACE(c.why);
    // A fresh copy per case changes a single fact, so that fact alone must be enough to keep the
    // window.
    FocusFacts facts = away;
    c.change(facts);
    EXPECT_EQ(os::judge_focus_loss(facts, 1), FocusVerdict::keep);
    // Keeping does not wait for the last look: one such fact settles it on the first look too.
    EXPECT_EQ(os::judge_focus_loss(facts, 3), FocusVerdict::keep);
  }
}

TEST(ShellEvents, TheFileDialogTakesSeveralFilesOrSeveralFolders) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE when this thread has it already
  IFileOpenDialog* dialog = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  DWORD before = 0;
  dialog->GetOptions(&before);
  ASSERT_EQ(dialog->SetOptions(os::open_files_dialog_options(before | FOS_PICKFOLDERS, false)), S_OK);
  DWORD after = 0;
  dialog->GetOptions(&after);
  for (DWORD wanted : {FOS_ALLOWMULTISELECT, FOS_FILEMUSTEXIST, FOS_PATHMUSTEXIST, FOS_FORCEFILESYSTEM})
    EXPECT_EQ(after & wanted, wanted) << wanted;
  EXPECT_EQ(after & FOS_PICKFOLDERS, 0u);
  // What the dialog had besides stays.
  EXPECT_EQ(after & before & ~DWORD(FOS_PICKFOLDERS), before & ~DWORD(FOS_PICKFOLDERS));

  // For folders: several folders, and no file must exist under their names.
  ASSERT_EQ(dialog->SetOptions(os::open_files_dialog_options(before | FOS_FILEMUSTEXIST, true)), S_OK);
  dialog->GetOptions(&after);
  dialog->Release();
  for (DWORD wanted : {FOS_PICKFOLDERS, FOS_ALLOWMULTISELECT, FOS_PATHMUSTEXIST, FOS_FORCEFILESYSTEM})
    EXPECT_EQ(after & wanted, wanted) << wanted;
  EXPECT_EQ(after & FOS_FILEMUSTEXIST, 0u);
}

}  // namespace
}  // namespace tavro::test
