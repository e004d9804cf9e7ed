/*
 * Checks when the main window is shown, hidden, placed and focused, without a real window system.
 * FakeWindow hands out WindowOps whose lambdas change its flags and log the calls; the functions
 * under test see only those ops, and the tests compare the log and flags afterwards. State carries
 * over from one step to the next within a test, so the order of the steps matters.
 */
#include "desktop/shell/window_behaviour.hpp"

#include <gtest/gtest.h>

namespace tavro::test {
namespace {

// A window that keeps its state and records the calls made on it.
struct FakeWindow {
  bool visible = false;
  bool focused = false;
  // Fails the size, visibility and focus queries; the monitor is still reported.
  bool queries_fail = false;
  std::optional<Point> position;
  std::vector<std::string> calls;

  // The lambdas hold this, so the FakeWindow must outlive the ops and stay where it is.
  WindowOps ops() {
    WindowOps w;
    w.exists = [] { return true; };
    w.show = [this]() -> Result<void> {
      calls.push_back("show");
      visible = true;
      return {};
    };
    w.hide = [this]() -> Result<void> {
      calls.push_back("hide");
      visible = focused = false;
      return {};
    };
    w.center = [this]() -> Result<void> {
      calls.push_back("center");
      return {};
    };
    w.set_focus = [this]() -> Result<void> {
      calls.push_back("focus");
      focused = true;
      return fail("focus refused");  // errors are ignored
    };
    // Not logged in calls, so the expected lists have no entry for a move.
    w.set_position = [this](Point p) -> Result<void> {
      position = p;
      return {};
    };
    w.outer_size = [this]() -> Result<std::pair<double, double>> {
      if (queries_fail) return fail("no size");
      return std::pair{384.0, 640.0};
    };
    w.current_monitor = [] { return Result<Rect>(Rect{0, 0, 1920, 1080}); };
    w.is_visible = [this]() -> Result<bool> {
      if (queries_fail) return fail("no answer");
      return visible;
    };
    w.is_focused = [this]() -> Result<bool> {
      if (queries_fail) return fail("no answer");
      return focused;
    };
    return w;
  }
};

TEST(WindowBehaviour, ShortcutTogglesAndIgnoresReleases) {
  FakeWindow window;
  auto ops = window.ops();
  on_shortcut(ops, true);
  EXPECT_TRUE(window.visible);
  on_shortcut(ops, false);
  EXPECT_TRUE(window.visible);
  on_shortcut(ops, true);
  EXPECT_FALSE(window.visible);
  on_shortcut(ops, true);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"center", "show", "focus", "hide", "center", "show", "focus"}));

  window.focused = false;  // visible without focus: shown again
  on_shortcut(ops, true);
  EXPECT_EQ(window.calls.back(), "focus");
  // The window is visible and focused by now, so answered queries would hide it; failed ones lead
  // to showing it.
  window.queries_fail = true;
  window.calls.clear();
  on_shortcut(ops, true);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"center", "show", "focus"}));
}

TEST(WindowBehaviour, TrayLeftClickReleaseOpensBesideTheIcon) {
  FakeWindow window;
  auto ops = window.ops();
  Rect icon{1800, 1040, 24, 24};
  on_tray_click(ops, {true, false, true, icon});  // right button
  on_tray_click(ops, {true, true, false, icon});  // press
  EXPECT_TRUE(window.calls.empty());
  on_tray_click(ops, {true, true, true, icon});
  // The window is 384 by 640. 400 + 640 = 1040 puts its bottom on the icon's top, and 1528 + 384 =
  // 1912 ends 8 short of the screen's right edge. Centred on the icon it would start at 1812 - 192
  // = 1620 and run past that edge.
  EXPECT_EQ(window.position, (Point{1528, 400}));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
  on_tray_click(ops, {true, true, true, icon});
  EXPECT_FALSE(window.visible);

  FakeWindow unknown_size;
  // Without a size no place can be worked out, so the window is shown where it is.
  unknown_size.queries_fail = true;
  auto other = unknown_size.ops();
  on_tray_click(other, {true, true, true, icon});
  EXPECT_FALSE(unknown_size.position);
  EXPECT_EQ(unknown_size.calls, (std::vector<std::string>{"show", "focus"}));
}

TEST(WindowBehaviour, ShowAtStartWithoutFocus) {
  FakeWindow window;
  show_main_window_unfocused(window.ops());
  EXPECT_EQ(window.calls, (std::vector<std::string>{"center", "show"}));
  EXPECT_FALSE(window.focused);
}

}  // namespace
}  // namespace tavro::test
