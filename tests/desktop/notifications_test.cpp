#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/os/notifications.hpp"
#include "tests/desktop/notification_server.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Run by ctest as desktop_tests.notifications, through with-notification-service.
TEST(Notifications, ReachTheNotificationServiceOnTheSessionBus) {
  const char* log = std::getenv("TAVRO_BUS_LOG");
  if (log == nullptr) GTEST_SKIP() << "needs tests/desktop/with-notification-service";
  // dunst reads the body as markup: it must arrive escaped.
  os::show_notification("Tavro: from laptop", "Saved a&b <c>.txt");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  // The log grows meanwhile, so each pass reads it whole. A timeout only ends the loop; the checks
  // below then fail and print the last text read.
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_all(log);
    if (text.find("Saved a&amp;b &lt;c&gt;.txt") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("member=Notify"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Tavro: from laptop\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Saved a&amp;b &lt;c&gt;.txt\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// Run by ctest as desktop_tests.notification_actions, on a session bus of
// its own where this test's notification service is the only one.
struct NotificationActions : ::testing::Test {
  void SetUp() override {
    if (std::getenv("TAVRO_PRIVATE_BUS") == nullptr) GTEST_SKIP() << "needs a session bus of its own";
  }
  std::mutex lock;
  std::vector<std::string> opened;
  os::NotificationAction open(const std::string& item) {
    return {"Open", [this, item] {
              std::lock_guard guard(lock);
              opened.push_back(item);
            }};
  }
  std::vector<std::string> opened_items() {
    std::lock_guard guard(lock);
    return opened;
  }
};

TEST_F(NotificationActions, APickedActionRunsForItsOwnNotificationAndNothingElseDoes) {
  NotificationServer server(std::getenv("DBUS_SESSION_BUS_ADDRESS"), {"actions", "body"});
  ASSERT_TRUE(server.owned);
  os::show_notification("Beta", "Saved a.txt", open("a"));
  os::show_notification("Beta", "Saved b.txt", open("b"));
  os::show_notification("Beta", "just text");
  ASSERT_TRUE(wait_for([&] { return server.notifications().size() == 3; }, 60s));
  auto shown = server.notifications();
  EXPECT_EQ(shown[0].body, "Saved a.txt");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(shown[1].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_TRUE(shown[2].actions.empty());

  // The service names a notification by its own number: what it sends back
  // finds the program's item for that notification, and only that one.
  server.invoke(shown[1].id, "default");
  ASSERT_TRUE(wait_for([&] { return !opened_items().empty(); }, 60s));
  EXPECT_EQ(opened_items(), std::vector<std::string>{"b"});
  // Numbers and keys the program never handed out, and a notification
  // already closed, open nothing.
  server.invoke(shown[0].id, "/etc/passwd");
  server.invoke(shown[2].id, "default");
  server.invoke(4242, "default");
  server.invoke(shown[1].id, "default");
  // A last notification and its action show that all of the above were
  // handled before it.
  os::show_notification("Beta", "Saved c.txt", open("c"));
  ASSERT_TRUE(wait_for([&] { return server.notifications().size() == 4; }, 60s));
  server.invoke(server.notifications()[3].id, "default");
  ASSERT_TRUE(wait_for([&] { return opened_items().size() == 2; }, 60s));
  EXPECT_EQ(opened_items(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(NotificationActions, AServiceWithoutActionsIsOfferedNone) {
  NotificationServer server(std::getenv("DBUS_SESSION_BUS_ADDRESS"), {"body", "body-markup"});
  ASSERT_TRUE(server.owned);
  os::show_notification("Beta", "Saved <a>.txt", open("a"));
  ASSERT_TRUE(wait_for([&] { return server.notifications().size() == 1; }, 60s));
  auto shown = server.notifications();
  EXPECT_EQ(shown[0].body, "Saved &lt;a&gt;.txt");
  EXPECT_TRUE(shown[0].actions.empty());
  server.invoke(shown[0].id, "default");
  os::show_notification("Beta", "after");
  ASSERT_TRUE(wait_for([&] { return server.notifications().size() == 2; }, 60s));
  EXPECT_TRUE(opened_items().empty());
}

}  // namespace
}  // namespace tavro::test
