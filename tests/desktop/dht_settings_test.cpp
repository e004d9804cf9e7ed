#include "desktop/app/dht_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

TEST(DhtSettings, OnByDefaultAndTurnedOffByTheVariableOrTheFile) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool enabled;
    std::string error;  // part of the one error, or none
  };
  // The variable wins over the file both ways: "off" beats a file saying on, and "1" beats one
  // saying off. In the file, comment lines and surrounding blanks are skipped.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, ""},
      {"0", std::nullopt, false, ""},
      {"off", "on\n", false, ""},
      {"1", "off\n", true, ""},
      {std::nullopt, "# no DHT here\n  off  \n", false, ""},
      {std::nullopt, "on\n", true, ""},
      {std::nullopt, "# only a comment\n", true, ""},
      // A wrong word keeps the device from announcing itself.
      {"no", std::nullopt, false, "TAVRO_DHT: \"no\" is neither on nor off"},
      {std::nullopt, "disabled\n", false, "dht: \"disabled\" is neither on nor off"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the settings are read.
    if (c.file) std::ofstream(dir.path / "dht") << *c.file;
    auto s = read_dht_settings({c.env, std::nullopt, std::nullopt}, dir.path);
    EXPECT_EQ(s.enabled, c.enabled) << c.env.value_or("(none)") << " / " << c.file.value_or("(none)");
    if (c.error.empty()) {
      EXPECT_TRUE(s.errors.empty()) << s.errors[0];
    } else {
      ASSERT_EQ(s.errors.size(), 1u);
      EXPECT_NE(s.errors[0].find(c.error), std::string::npos) << s.errors[0];
    }
  }
}

TEST(DhtSettings, BootstrapNodesAreThePublicRoutersUnlessNamed) {
  TempDir dir;
  auto public_dht = read_dht_settings({}, dir.path);
  ASSERT_FALSE(public_dht.bootstrap.empty());
  EXPECT_EQ(public_dht.bootstrap[0], "router.bittorrent.com:6881");
  EXPECT_FALSE(public_dht.private_network);

  // Entries are counted from one, good or bad, so "nope" is entry 3; port 0 is refused and the
  // empty piece after the last comma is passed over.
  auto lab = read_dht_settings({std::nullopt, "198.18.0.1:6881, [2001:db8::1]:6881,nope,host:0,", "1"}, dir.path);
  EXPECT_EQ(lab.bootstrap, (std::vector<std::string>{"198.18.0.1:6881", "[2001:db8::1]:6881"}));
  EXPECT_TRUE(lab.private_network);
  ASSERT_EQ(lab.errors.size(), 2u);
  EXPECT_EQ(lab.errors[0], "TAVRO_DHT_BOOTSTRAP: entry 3: \"nope\" is not host:port");
  EXPECT_EQ(lab.errors[1], "TAVRO_DHT_BOOTSTRAP: entry 4: \"host:0\" is not host:port");
}

}  // namespace
}  // namespace tavro::test
