#include "desktop/app/relay_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/protocol/address_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

// Binary mode keeps line ends and bytes such as \xff as given. The stream closes on return, so the
// reader finds the whole text.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(RelaySettings, NoVariableAndNoFileMeansNoRelay) {
  TempDir dir;
  auto s = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(s.urls.empty());
  EXPECT_TRUE(s.errors.empty());
}

TEST(RelaySettings, TheFileListsOneRelayALineAndNamesItsBadLines) {
  TempDir dir;
  // Comment lines count in the numbering: the wss line is only the third URL but is reported as
  // entry 4. The last line is not valid UTF-8 and must still give an ordinary error, for entry 5.
  write(dir.path / "relays", "https://a.example:8443/\n# spare\nhttps://b.example/\nwss://c.example/\n\xff\xfe\n");
  auto s = read_relay_settings(std::nullopt, dir.path);
  EXPECT_EQ(s.urls, (std::vector<std::string>{"https://a.example:8443/", "https://b.example/"}));
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_NE(s.errors[0].find((dir.path / "relays").string() + ": entry 4: invalid relay URL"), std::string::npos)
      << s.errors[0];
  EXPECT_NE(s.errors[1].find("entry 5"), std::string::npos) << s.errors[1];
}

TEST(RelaySettings, TheVariableWinsOverTheFile) {
  TempDir dir;
  write(dir.path / "relays", "https://file.example/\n");
  // The space after the first comma is dropped, and a URL without a final slash is kept as
  // written. The file's URL must not appear: the two sources are not merged.
  auto s = read_relay_settings(std::string("https://a.example/, https://b.example:444,nope"), dir.path);
  EXPECT_EQ(s.urls, (std::vector<std::string>{"https://a.example/", "https://b.example:444"}));
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("TAVRO_RELAYS: entry 3"), std::string::npos) << s.errors[0];
}

TEST(RelaySettings, AnOversizedOrUnreadableFileIsReportedNotUsed) {
  TempDir dir;
  // 71680 bytes, above the limit of 65536. The text is one long comment line, which would give
  // neither URLs nor errors if it were read, so the error can only come from the size.
  write(dir.path / "relays", std::string(70 * 1024, '#'));
  auto big = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(big.urls.empty());
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_NE(big.errors[0].find("larger than 64 KiB"), std::string::npos);

  std::filesystem::remove(dir.path / "relays");
  // A folder under the file's name exists but cannot be read as text. That must be reported,
  // unlike a missing file, which is silent.
  std::filesystem::create_directory(dir.path / "relays");
  auto folder = read_relay_settings(std::nullopt, dir.path);
  EXPECT_TRUE(folder.urls.empty());
  EXPECT_EQ(folder.errors.size(), 1u);
}

TEST(LookupSettings, ReadFromTheVariableElseTheLookupFile) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::vector<std::string> urls;
    // Matched by position: the text at index i must occur in the error at index i, so the order of
    // errors is checked too.
    std::vector<std::string> error_sources;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, {}},
      {std::nullopt, "https://lookup.example:8443/\n# spare\n", {"https://lookup.example:8443/"}, {}},
      {std::nullopt, "https://a.example/\nhttp://b.example/\n", {"https://a.example/"}, {"lookup: entry 2"}},
      {"https://env.example/", "https://file.example/\n", {"https://env.example/"}, {}},
      {"https://a.example/,https://a.example/x", std::nullopt, {"https://a.example/"}, {"TAVRO_LOOKUP: entry 2"}},
      // The relays' settings are not the lookup's.
      {"", "https://file.example/\n", {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Present in every case, so a reader that opened the wrong file would return relay.example and
    // fail the comparison.
    write(dir.path / "relays", "https://relay.example/\n");
    if (c.file) write(dir.path / "lookup", *c.file);
    auto s = read_lookup_settings(c.env, dir.path);
    EXPECT_EQ(s.urls, c.urls) << c.env.value_or("(none)") << " / " << c.file.value_or("(none)");
    // ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(s.errors.size(), c.error_sources.size()) << c.file.value_or("(none)");
    for (size_t i = 0; i < s.errors.size(); ++i)
      EXPECT_NE(s.errors[i].find(c.error_sources[i]), std::string::npos) << s.errors[i];
  }
}

TEST(LookupSettings, DnsEntriesNameAServerByAddressAndAZone) {
  struct Case {
    std::string entry;
    std::string server;  // empty: refused
    std::string zone;
    // The start of the reason, which follows the quoted entry in the message.
    std::string error;
  };
  // A missing port becomes 53, an IPv6 address stands in brackets, and the zone is lower-cased and
  // loses its final dot. Port 0 gets the port message, but 65536 is refused with the message about
  // the server address. The 200 letters exceed the 63 that DNS allows in one label. The literal
  // with \x01 is split because "\x01b" would be read as the single character 0x1B.
  const std::vector<Case> cases = {
      {"dns://198.18.2.1:5353/lookup.test", "198.18.2.1:5353", "lookup.test", ""},
      {"dns://192.0.2.53/Lookup.Example.NET.", "192.0.2.53:53", "lookup.example.net", ""},
      {"DNS://[2001:db8::1]:853/z.test", "[2001:db8::1]:853", "z.test", ""},
      {"dns://[2001:db8::1]/z.test", "[2001:db8::1]:53", "z.test", ""},
      {"dns://ns.example.net/z.test", "", "", "the server must be an IP address"},
      {"dns://192.0.2.53:0/z.test", "", "", "the port must be a number from 1 to 65535"},
      {"dns://192.0.2.53:65536/z.test", "", "", "the server must be an IP address"},
      {"dns://192.0.2.53", "", "", "it lacks the zone"},
      {"dns://192.0.2.53/", "", "", "the zone is not a DNS zone name"},
      {"dns://192.0.2.53/bad..zone", "", "", "the zone is not a DNS zone name"},
      {"dns://192.0.2.53/" + std::string(200, 'z'), "", "", "the zone is not a DNS zone name"},
      {"dns://192.0.2.53/a\x01" "b", "", "", "it contains white space or a control character"},
      {"dns:///z.test", "", "", "the server must be an IP address"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The valid URL comes first, so the entry under test is always number 2, and each refusal also
    // shows that the line before it survives.
    write(dir.path / "lookup", "https://lookup.example/\n" + c.entry + "\n");
    auto s = read_lookup_settings(std::nullopt, dir.path);
    EXPECT_EQ(s.urls, std::vector<std::string>{"https://lookup.example/"}) << c.entry;
    if (c.server.empty()) {
      EXPECT_TRUE(s.dns.empty()) << c.entry;
      ASSERT_EQ(s.errors.size(), 1u) << c.entry;
      EXPECT_NE(s.errors[0].find("lookup: entry 2: invalid DNS lookup address \"" + c.entry + "\": " + c.error),
                std::string::npos)
          << s.errors[0];
      continue;
    }
    EXPECT_TRUE(s.errors.empty()) << c.entry << ": " << (s.errors.empty() ? "" : s.errors[0]);
    ASSERT_EQ(s.dns.size(), 1u) << c.entry;
    EXPECT_EQ(s.dns[0].text, c.entry);
    EXPECT_EQ(format_socket_address(s.dns[0].server), c.server) << c.entry;
    EXPECT_EQ(s.dns[0].zone, c.zone) << c.entry;
  }
}

TEST(LookupSettings, TheVariableMixesBothKindsAndNumbersItsEntries) {
  TempDir dir;
  // Entry 4 repeats entry 1 and is dropped without an error. "nope" is the second DNS entry but is
  // reported as entry 3, since URLs and DNS entries are counted together.
  auto s = read_lookup_settings(
      std::string("dns://127.0.0.1:5353/a.test, https://a.example/,dns://nope/a.test,dns://127.0.0.1:5353/a.test"),
      dir.path);
  EXPECT_EQ(s.urls, std::vector<std::string>{"https://a.example/"});
  ASSERT_EQ(s.dns.size(), 1u);
  EXPECT_EQ(s.dns[0].zone, "a.test");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("TAVRO_LOOKUP: entry 3: invalid DNS lookup address"), std::string::npos) << s.errors[0];
}

}  // namespace
}  // namespace tavro::test
