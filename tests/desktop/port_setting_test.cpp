#include "desktop/app/port_setting.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/app/quiet_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

TEST(PortSetting, FromTheVariableElseTheFileElseAnyFreeOne) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::variant<std::uint16_t, std::string> expected;  // the port, or the error's end
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::uint16_t{0}},
      {"41641", std::nullopt, std::uint16_t{41641}},
      {"41641", "5000\n", std::uint16_t{41641}},
      {"", "5000\n", std::uint16_t{5000}},
      {std::nullopt, "# a fixed port for the firewall rule\n\n  5000 \r\n", std::uint16_t{5000}},
      {std::nullopt, "\n\n", std::uint16_t{0}},
      {std::nullopt, "0\n", std::uint16_t{0}},
      {std::nullopt, "65535", std::uint16_t{65535}},
      {"65536", std::nullopt, std::string("TAVRO_PORT is not a port number: 65536")},
      {"12a", std::nullopt, std::string("TAVRO_PORT is not a port number: 12a")},
      {"-1", std::nullopt, std::string("TAVRO_PORT is not a port number: -1")},
      {std::nullopt, "port 5000\n", std::string(": \"port 5000\" is not a port number")},
      {std::nullopt, "70000\n", std::string(": \"70000\" is not a port number")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) std::ofstream(dir.path / "port", std::ios::binary) << *c.file;
    auto port = read_port_setting(c.env, dir.path);
    if (const auto* expected = std::get_if<std::uint16_t>(&c.expected)) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, *expected) << c.env.value_or("-") << " / " << c.file.value_or("-");
    } else {
      ASSERT_FALSE(port) << *port;
      EXPECT_TRUE(port.error().text().ends_with(std::get<std::string>(c.expected))) << port.error().text();
    }
  }
}

TEST(QuietSocket, WarnsOnlyWhenDevicesArePairedAndNothingCame) {
  using std::chrono::seconds;
  EXPECT_EQ(quiet_socket_warning(1, 3, 5000, seconds(120)), std::nullopt);
  EXPECT_EQ(quiet_socket_warning(0, 0, 5000, seconds(120)), std::nullopt);
  auto one = quiet_socket_warning(0, 1, 5000, seconds(120));
  ASSERT_TRUE(one);
  EXPECT_TRUE(
      one->starts_with("nothing has arrived on UDP port 5000 in 120 s although 1 device is paired: if it is on, "
                       "a firewall may be dropping the traffic"))
      << *one;
  EXPECT_NE(one->find("TAVRO_PORT, or the \"port\" file in its data folder"), std::string::npos) << *one;
  auto two = quiet_socket_warning(0, 2, 41641, seconds(60));
  ASSERT_TRUE(two);
  EXPECT_TRUE(
      two->starts_with("nothing has arrived on UDP port 41641 in 60 s although 2 devices are paired: if they are on"))
      << *two;
}

}  // namespace
}  // namespace tavro::test
