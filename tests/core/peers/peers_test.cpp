#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <thread>

#include "core/base/atomic_file.hpp"
#include "core/base/base32.hpp"
#include "core/peers/device_name.hpp"
#include "core/peers/peers.hpp"
#include "tests/core/lookup/record_keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

PairedPeer peer_with_every_address_kind() {
  PeerId id = test::key_from(1).id;
  return PairedPeer{
      id,
      DeviceInfo{"Ayşe \"Q\"\x1f", DeviceKind::Linux},
      NodeAddress{id,
                  {TransportAddress{TransportAddress::Relay{"https://relay.example.net./"}},
                   TransportAddress{TransportAddress::Ip{SocketAddress{SocketAddress::Family::V4, {127, 0, 0, 2}, 4433}}},
                   TransportAddress{TransportAddress::Ip{SocketAddress{
                       SocketAddress::Family::V6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}}},
                   TransportAddress{TransportAddress::Custom{CustomAddress{7, {1, 255}}}}}},
      1700000000};
}

TEST(PeersJson, GoldenFileAndBack) {
  PairedPeer full = peer_with_every_address_kind();
  PeerId other = test::key_from(2).id;
  PairedPeer bare{other, DeviceInfo{"Mac", DeviceKind::Mac}, NodeAddress{other, {}}, 0};
  const std::string golden = fmt::format(R"([
  {{
    "id": "{0}",
    "device": {{
      "name": "Ayşe \"Q\"\u001f",
      "kind": "linux"
    }},
    "addr": {{
      "id": "{0}",
      "addrs": [
        {{
          "Relay": "https://relay.example.net./"
        }},
        {{
          "Ip": "127.0.0.2:4433"
        }},
        {{
          "Ip": "[2001:db8::1]:443"
        }},
        {{
          "Custom": {{
            "id": 7,
            "data": [
              1,
              255
            ]
          }}
        }}
      ]
    }},
    "paired_at": 1700000000
  }},
  {{
    "id": "{1}",
    "device": {{
      "name": "Mac",
      "kind": "mac"
    }},
    "addr": {{
      "id": "{1}",
      "addrs": []
    }},
    "paired_at": 0
  }}
])",
                                         full.id.to_string(), other.to_string());

  TempDir dir;
  PeerStore store(dir.path / "peers.json", {full, bare});
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_text(dir.path / "peers.json"), golden);
  EXPECT_FALSE(fs::exists(dir.path / "peers.json.tmp"));

  auto loaded = PeerStore::load(dir.path / "peers.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->list(), store.list());
}

TEST(PeersJson, EmptyStoreIsTwoCharacters) {
  TempDir dir;
  PeerStore store(dir.path / "sub" / "peers.json");
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_text(dir.path / "sub" / "peers.json"), "[]");
  auto loaded = PeerStore::load(dir.path / "sub" / "peers.json");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)->list().empty());
}

TEST(PeersJson, ReadingIsLenientAboutOrderUnknownKeysAndBase32) {
  PeerId id = test::key_from(3).id;
  std::string b32 = base32_encode(id.bytes);
  for (char& c : b32) c = static_cast<char>(std::tolower(c));
  const std::string text = fmt::format(
      R"([{{"paired_at": 5, "extra": [1, {{"x": null}}], "addr": {{"addrs": [{{"Ip": "[::1]:9"}}], "id": "{0}"}},
          "device": {{"kind": "iphone", "name": "Phone", "colour": "red"}}, "id": "{1}"}}])",
      b32, id.to_string());
  auto peers = peers_from_json(text);
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].id, id);
  EXPECT_EQ((*peers)[0].addr.id, id);
  EXPECT_EQ((*peers)[0].device, (DeviceInfo{"Phone", DeviceKind::Iphone}));
  EXPECT_EQ((*peers)[0].paired_at, 5u);
  // The unknown keys are gone after the next save.
  EXPECT_EQ(peers_to_json(*peers).find("extra"), std::string::npos);
}

TEST(PeersJson, RefusesWhatCannotBeRead) {
  PeerId id = test::key_from(4).id;
  std::string hex = id.to_string();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto peer = [&](std::string id_text, std::string kind, std::string addrs) {
    return fmt::format(R"([{{"id": "{}", "device": {{"name": "x", "kind": "{}"}}, "addr": {{"id": "{}", "addrs": [{}]}}, "paired_at": 1}}])",
                       id_text, kind, hex, addrs);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"upper-case hex id", peer(upper, "mac", ""), "\"id\": invalid peer id"},
      {"unknown kind", peer(hex, "toaster", ""), "unknown device kind \"toaster\""},
      {"bad Ip", peer(hex, "mac", R"({"Ip": "1.2.3:4"})"), "\"Ip\" is not a socket address"},
      {"Ip without port", peer(hex, "mac", R"({"Ip": "[::1]"})"), "\"Ip\" is not a socket address"},
      {"relative relay", peer(hex, "mac", R"({"Relay": "relay/x"})"), "\"Relay\" is not an absolute URL"},
      {"unknown address kind", peer(hex, "mac", R"({"Tor": "x"})"), "unknown transport address kind \"Tor\""},
      {"missing paired_at", fmt::format(R"([{{"id": "{0}", "device": {{"name": "x", "kind": "mac"}}, "addr": {{"id": "{0}", "addrs": []}}}}])", hex),
       "missing key \"paired_at\""},
      {"negative time", fmt::format(R"([{{"id": "{0}", "device": {{"name": "x", "kind": "mac"}}, "addr": {{"id": "{0}", "addrs": []}}, "paired_at": -1}}])", hex),
       "\"paired_at\" is not a non-negative integer"},
      {"not an array", "{}", "expected an array of peers"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.path / "peers.json", c.text);
    auto loaded = PeerStore::load(dir.path / "peers.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "corrupt peer file " + (dir.path / "peers.json").string() + ": " + c.cause);
  }

  write_text(dir.path / "peers.json", "{");
  auto lone_brace = PeerStore::load(dir.path / "peers.json");
  ASSERT_FALSE(lone_brace);
  EXPECT_EQ(lone_brace.error().message, "corrupt peer file " + (dir.path / "peers.json").string());
  ASSERT_TRUE(lone_brace.error().cause);
  EXPECT_NE(lone_brace.error().cause->message.find("parse error"), std::string::npos) << lone_brace.error().text();
}

TEST(PeerStoreChanges, RepairingMovesTheEntryToTheEnd) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  PeerStore store(file);
  PeerId a = test::key_from(5).id, b = test::key_from(6).id;
  ASSERT_TRUE(store.upsert(PairedPeer{a, {"A", DeviceKind::Mac}, {a, {}}, 1}));
  ASSERT_TRUE(store.upsert(PairedPeer{b, {"B", DeviceKind::Ipad}, {b, {}}, 2}));
  ASSERT_TRUE(store.upsert(PairedPeer{a, {"A2", DeviceKind::Mac}, {a, {}}, 3}));
  auto list = store.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(list[1].device.name, "A2");
  EXPECT_EQ(list[1].paired_at, 3u);
  EXPECT_TRUE(store.is_paired(a));
  EXPECT_EQ(store.get(a)->paired_at, 3u);
  EXPECT_EQ((*PeerStore::load(file))->list(), list);

  ASSERT_TRUE(store.remove(a));
  EXPECT_FALSE(store.is_paired(a));
  EXPECT_FALSE(store.get(a));
  EXPECT_EQ((*PeerStore::load(file))->list().size(), 1u);
}

TEST(PeerStoreChanges, RemovingAnUnknownIdWritesNothing) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  write_text(file, "[]");
  auto store = PeerStore::load(file).value();
  fs::remove(file);
  ASSERT_TRUE(store->remove(test::key_from(7).id));
  EXPECT_FALSE(fs::exists(file));
}

TEST(PeerStoreChanges, ANewAddressKeepsTheEntryInPlaceAndWritesOnlyAChange) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  PeerStore store(file);
  PeerId a = test::key_from(5).id, b = test::key_from(6).id;
  ASSERT_TRUE(store.upsert(PairedPeer{a, {"A", DeviceKind::Mac}, {a, {}}, 1}));
  ASSERT_TRUE(store.upsert(PairedPeer{b, {"B", DeviceKind::Ipad}, {b, {}}, 2}));
  const NodeAddress moved{a, {TransportAddress{TransportAddress::Relay{"https://away.example/"}}}};
  ASSERT_TRUE(store.set_address(a, moved));
  auto list = store.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PairedPeer{a, {"A", DeviceKind::Mac}, moved, 1}));
  EXPECT_EQ(list[1].id, b);
  EXPECT_EQ((*PeerStore::load(file))->list(), list);

  // Unchanged, or a device unpaired meanwhile: nothing is written.
  fs::remove(file);
  ASSERT_TRUE(store.set_address(a, moved));
  ASSERT_TRUE(store.set_address(test::key_from(7).id, moved));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.is_paired(test::key_from(7).id));
}

TEST(PeerStoreChanges, FailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  // The store's folder is a plain file, so nothing can be written below it.
  write_text(dir.path / "blocked", "x");
  PeerStore store(dir.path / "blocked" / "peers.json");
  PeerId a = test::key_from(8).id;
  auto saved = store.upsert(PairedPeer{a, {"A", DeviceKind::Mac}, {a, {}}, 1});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("cannot create folder"), std::string::npos) << saved.error().text();
  EXPECT_TRUE(store.is_paired(a));
}

TEST(PeerStoreChanges, ConcurrentSavesLeaveAWholeFile) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  PeerStore store(file);
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint8_t i = 0; i < 10; ++i) {
        PeerId id = test::key_from(static_cast<std::uint8_t>(20 + t * 10 + i)).id;
        ASSERT_TRUE(store.upsert(PairedPeer{id, {std::string(200, 'n'), DeviceKind::Other}, {id, {}}, i}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = PeerStore::load(file);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->list().size(), 40u);
}

TEST(DeviceNames, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Laptop \t\n", "Laptop"},
      {"\u3000\u00a0Ay\u015fe\u2028", "Ay\u015fe"},
      {"   ", "Unnamed device"},
      {"", "Unnamed device"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // 64 characters of two bytes each, then more.
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\u00e7"; return s; }(),
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u00e7"; return s; }()},
      {"a  b", "a  b"},
      // Zero-width space is not white space.
      {"\u200bx", "\u200bx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_device_name(in), out) << in;
  EXPECT_EQ(normalized(DeviceInfo{" P ", DeviceKind::Iphone}), (DeviceInfo{"P", DeviceKind::Iphone}));
}

}  // namespace
}  // namespace tavro
