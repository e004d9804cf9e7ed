// The balloon notifications against the system's notification area (wine's,
// on a virtual X display, in this build's runs). Wine shows no balloon a
// test could click: the click arrives as the message the shell sends for it.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/os/notifications.hpp"
#include "desktop/os/windows/notification_icon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

TEST(WindowsNotifications, AClickOnTheBalloonRunsTheActionKeptForTheBalloonShownLast) {
  LogCapture log;
  std::mutex lock;
  std::vector<std::string> opened;
  auto open = [&](const std::string& item) {
    return os::NotificationAction{"Open", [&lock, &opened, item] {
                                    std::lock_guard guard(lock);
                                    opened.push_back(item);
                                  }};
  };
  auto opened_items = [&] {
    std::lock_guard guard(lock);
    return opened;
  };
  os::show_notification("Beta", "Saved a.txt", open("a"));
  os::show_notification("Beta", "Saved b.txt", open("b"));
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, os::notification_window_class, nullptr);
  ASSERT_NE(window, nullptr);
  // Messages to the window are handled in order: each click comes after the
  // balloons shown before it.
  auto click = [&] { PostMessageW(window, os::notification_icon_message, 1, NIN_BALLOONUSERCLICK); };
  click();
  ASSERT_TRUE(wait_for([&] { return !opened_items().empty(); }, std::chrono::seconds(30)))
      << (log.contains("debug notification not shown: no notification area") ? "no notification area" : "");
  EXPECT_EQ(opened_items(), std::vector<std::string>{"b"});
  // Clicked once, the balloon's action is spent; a balloon without one
  // replaces it and a click on that runs nothing.
  click();
  os::show_notification("Beta", "just text");
  click();
  os::show_notification("Beta", "Saved c.txt", open("c"));
  click();
  ASSERT_TRUE(wait_for([&] { return opened_items().size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(opened_items(), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace tavro::test
