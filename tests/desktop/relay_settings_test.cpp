#include "desktop/app/relay_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/temp_dir.hpp"

namespace tavro::test {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(RelaySettings, NoVariableAndNoFileMeansNoRelay) {
  TempDir dir;
  auto s = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(s.relays.empty());
  EXPECT_TRUE(s.errors.empty());
}

TEST(RelaySettings, TheFileListsOneRelayALineAndNamesItsBadLines) {
  TempDir dir;
  write(dir.path / "relays", "https://a.example:8443/\n# spare\nhttps://b.example/\nwss://c.example/\n\xff\xfe\n");
  auto s = read_relay_settings(std::nullopt, dir.path);
  EXPECT_EQ(s.relays, (std::vector<std::string>{"https://a.example:8443/", "https://b.example/"}));
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_NE(s.errors[0].find((dir.path / "relays").string() + ": entry 4: invalid relay URL"), std::string::npos)
      << s.errors[0];
  EXPECT_NE(s.errors[1].find("entry 5"), std::string::npos) << s.errors[1];
}

TEST(RelaySettings, TheVariableWinsOverTheFile) {
  TempDir dir;
  write(dir.path / "relays", "https://file.example/\n");
  auto s = read_relay_settings(std::string("https://a.example/, https://b.example:444,nope"), dir.path);
  EXPECT_EQ(s.relays, (std::vector<std::string>{"https://a.example/", "https://b.example:444"}));
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("TAVRO_RELAYS: entry 3"), std::string::npos) << s.errors[0];
}

TEST(RelaySettings, AnOversizedOrUnreadableFileIsReportedNotUsed) {
  TempDir dir;
  write(dir.path / "relays", std::string(70 * 1024, '#'));
  auto big = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(big.relays.empty());
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_NE(big.errors[0].find("larger than 64 KiB"), std::string::npos);

  std::filesystem::remove(dir.path / "relays");
  std::filesystem::create_directory(dir.path / "relays");
  auto folder = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(folder.relays.empty());
  EXPECT_EQ(folder.errors.size(), 1u);
}

}  // namespace
}  // namespace tavro::test
