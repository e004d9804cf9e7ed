/*
 * Shows one notification and polls the bus log named by TAVRO_BUS_LOG until the escaped body turns
 * up or 60 seconds pass. Without that variable the test is skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/os/notifications.hpp"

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
