/*
 * Runs parse_relay_url() over a table of accepted and refused forms, then feeds split text to
 * parse_relay_lines(), which gathers good relays and error messages side by side instead of
 * stopping at the first bad entry. The list tests chain two steps: split_relay_text() cuts at the
 * given separator, and the parser numbers the pieces for its messages.
 */
#include <gtest/gtest.h>

#include "endpoint/relay_url.hpp"

namespace tavro::net {
namespace {

struct UrlCase {
  const char* text;
  const char* host;  // nullptr: refused
  uint16_t port;
  const char* why;  // part of the refusal message
};

TEST(RelayUrl, ParsesTheFormsARelayCanBeGivenIn) {
  // Covers the values just outside the port range, 0 and 65536, and the default of 443 when none
  // is given. IPv6 hosts lose their brackets, and host names and IPv6 digits come out in lower
  // case.
  const UrlCase cases[] = {
      {"https://relay.example.net/", "relay.example.net", 443, nullptr},
      {"https://Relay.Example.NET:8443", "relay.example.net", 8443, nullptr},
      {"HTTPS://127.0.0.1:4433/", "127.0.0.1", 4433, nullptr},
      {"https://[::1]:4433/", "::1", 4433, nullptr},
      {"https://[2001:DB8::7]/", "2001:db8::7", 443, nullptr},
      {"http://relay.example.net/", nullptr, 0, "must start with https://"},
      {"relay.example.net", nullptr, 0, "must start with https://"},
      {"https://", nullptr, 0, "not a valid name"},
      {"https://relay.example.net:0/", nullptr, 0, "1 to 65535"},
      {"https://relay.example.net:65536/", nullptr, 0, "1 to 65535"},
      {"https://relay.example.net:44x/", nullptr, 0, "1 to 65535"},
      {"https://relay.example.net:/", nullptr, 0, "port is empty"},
      {"https://relay.example.net/relay", nullptr, 0, "no path"},
      {"https://relay.example.net/?x=1", nullptr, 0, "no path"},
      {"https://user@relay.example.net/", nullptr, 0, "user info"},
      {"https://relay example.net/", nullptr, 0, "white space"},
      {"https://relay..net/", nullptr, 0, "not a valid name"},
      {"https://rel_ay.net/", nullptr, 0, "not a valid name"},
      {"https://[::1/", nullptr, 0, "closing"},
      {"https://[relay]/", nullptr, 0, "not an IPv6 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_relay_url(c.text);
    if (c.host) {
      ASSERT_TRUE(url) << c.text << ": " << url.error().message;
      EXPECT_EQ(url->host, c.host) << c.text;
      EXPECT_EQ(url->port, c.port) << c.text;
      // The text stays as it was typed, capitals included, although the host is put into lower
      // case.
      EXPECT_EQ(url->text, c.text);
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().kind, NetErrorKind::invalid_argument);
      EXPECT_NE(url.error().message.find(c.why), std::string::npos) << c.text << ": " << url.error().message;
      EXPECT_NE(url.error().message.find(c.text), std::string::npos) << url.error().message;
    }
  }
}

TEST(RelayUrl, AListKeepsGoodEntriesAndNamesEachBadOne) {
  auto lines = split_relay_text("# our relays\nhttps://a.example/\n\n  https://b.example:8443  # backup\nftp://c/\r\n"
                                "https://a.example/\nnot a url",
                                '\n');
  // Entries count from 1 and include comments and blank lines, so the ftp line is entry 5 and the
  // last line entry 7. The second a.example entry is dropped as a duplicate without an error,
  // which leaves two relays.
  auto list = parse_relay_lines(lines);
  ASSERT_EQ(list.relays.size(), 2u);
  EXPECT_EQ(list.relays[0].host, "a.example");
  EXPECT_EQ(list.relays[1].port, 8443);
  ASSERT_EQ(list.errors.size(), 2u);
  EXPECT_NE(list.errors[0].find("entry 5: invalid relay URL \"ftp://c/\""), std::string::npos) << list.errors[0];
  EXPECT_NE(list.errors[1].find("entry 7"), std::string::npos) << list.errors[1];
}

TEST(RelayUrl, CommaSeparatedListsSplitAtEveryComma) {
  // The trailing comma leads to neither a relay nor an error.
  auto list = parse_relay_lines(split_relay_text("https://a.example/,https://b.example/,", ','));
  EXPECT_EQ(list.relays.size(), 2u);
  EXPECT_TRUE(list.errors.empty());
}

}  // namespace
}  // namespace tavro::net
