// Holds docs/protocol.md to the endpoint's codecs: every worked example whose
// id starts with "endpoint." (relay frames and HTTP heads, binding and path
// messages) is encoded from its value and decoded from its bytes, and both
// must agree with the document exactly. The core's examples ("core.") are
// the core tests' to check.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <asio/ip/address.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "endpoint/https/http_head.hpp"
#include "endpoint/nat/binding_message.hpp"
#include "endpoint/nat/path_message.hpp"
#include "endpoint/relay/protocol.hpp"
#include "tests/support/doc_examples.hpp"

namespace tavro::net {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Parts = test::DocParts;
using test::expect_parts;
using test::hex_part;
using test::json_part;
using Seed = std::array<std::uint8_t, 32>;

const test::DocExamples& doc() {
  static const test::DocExamples examples =
      test::read_doc_examples(std::string(TAVRO_SOURCE_DIR) + "/docs/protocol.md");
  return examples;
}

Bytes hex_bytes(const json& text) {
  auto bytes = test::doc_hex_bytes(text.get<std::string>());
  if (!bytes) throw std::runtime_error("not hex: " + text.dump());
  return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const json& text) {
  auto bytes = hex_bytes(text);
  if (bytes.size() != N) throw std::runtime_error("not " + std::to_string(N) + " bytes: " + text.dump());
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Bytes compare as hex, so a failure shows where they differ.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

NodeId public_key_of(const Seed& seed) {
  NodeId key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
  return key;
}

// "198.51.100.7:41641" or "[2001:db8::7]:41641".
asio::ip::udp::endpoint endpoint_of(const json& text) {
  const std::string s = text.get<std::string>();
  const auto colon = s.rfind(':');
  std::string host = s.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoul(s.substr(colon + 1)))};
}

std::string text_of(const asio::ip::udp::endpoint& e) {
  const auto host = e.address().to_string();
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

// ---- relay frames ----

// The one frame in `bytes`, with nothing after it.
relay::Frame only_frame(const Bytes& bytes) {
  relay::FrameReader reader;
  std::span<const std::uint8_t> input(bytes);
  auto frame = reader.read(input);
  if (!frame) throw std::runtime_error(frame.error());
  if (!*frame) throw std::runtime_error("the bytes end inside a frame");
  if (!input.empty()) throw std::runtime_error("bytes after the frame");
  return std::move(**frame);
}

void check_relay_frame(const Parts& parts) {
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  if (value.contains("error")) {
    expect_parts(parts, {"json", "hex"});
    relay::FrameReader reader;
    std::span<const std::uint8_t> input(bytes);
    auto frame = reader.read(input);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), value.at("error").get<std::string>());
    return;
  }
  const std::string type = value.at("type");
  expect_parts(parts,
               type == "auth" ? std::set<std::string>{"json", "hex", "signed"} : std::set<std::string>{"json", "hex"});
  const relay::Frame frame = only_frame(bytes);
  const auto known = relay::known_frame_type(frame.type);
  ASSERT_TRUE(known);
  auto key_of = [&](const char* name) { return hex_array<32>(value.at(name)); };
  auto check_addressed = [&](relay::FrameType want, relay::Parsed<relay::Addressed> (*parse)(std::span<const uint8_t>),
                             relay::Parsed<Bytes> (*encode)(const relay::Key&, std::span<const uint8_t>)) {
    EXPECT_EQ(*known, want);
    const Bytes datagram = hex_bytes(value.at("datagram"));
    EXPECT_EQ(hex(encode(key_of("key"), datagram).value()), hex(bytes));
    auto addressed = parse(frame.payload);
    ASSERT_TRUE(addressed) << addressed.error();
    EXPECT_EQ(addressed->key, key_of("key"));
    EXPECT_EQ(hex(addressed->datagram), hex(datagram));
  };
  if (type == "challenge") {
    EXPECT_EQ(*known, relay::FrameType::challenge);
    const auto nonce = hex_array<32>(value.at("nonce"));
    EXPECT_EQ(hex(relay::encode_challenge(nonce)), hex(bytes));
    EXPECT_EQ(relay::parse_challenge(frame.payload).value(), nonce);
  } else if (type == "auth") {
    EXPECT_EQ(*known, relay::FrameType::auth);
    const auto seed = hex_array<32>(value.at("seed"));
    const auto nonce = hex_array<32>(value.at("nonce"));
    const std::string name = value.at("server_name");
    EXPECT_EQ(public_key_of(seed), key_of("key"));
    const auto signed_auth = relay::sign_auth(seed, name, nonce);
    EXPECT_EQ(hex(relay::encode_auth(signed_auth.key, signed_auth.signature)), hex(bytes));
    EXPECT_EQ(hex(relay::auth_message(name, nonce)), hex(hex_part(parts, "signed")));
    auto auth = relay::parse_auth(frame.payload);
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->key, key_of("key"));
    EXPECT_TRUE(relay::verify_auth(*auth, name, nonce));
    const Bytes message = hex_part(parts, "signed");
    EXPECT_EQ(crypto_sign_verify_detached(auth->signature.data(), message.data(), message.size(), auth->key.data()), 0);
  } else if (type == "welcome") {
    EXPECT_EQ(*known, relay::FrameType::welcome);
    EXPECT_EQ(hex(relay::encode_welcome()), hex(bytes));
    EXPECT_TRUE(frame.payload.empty());
  } else if (type == "refused") {
    EXPECT_EQ(*known, relay::FrameType::refused);
    const std::string reason = value.at("reason");
    EXPECT_EQ(hex(relay::encode_refused(reason)), hex(bytes));
    EXPECT_EQ(relay::parse_refused(frame.payload).value(), reason);
  } else if (type == "send") {
    check_addressed(relay::FrameType::send, relay::parse_send, relay::encode_send);
  } else if (type == "recv") {
    check_addressed(relay::FrameType::recv, relay::parse_recv, relay::encode_recv);
  } else if (type == "peer-absent") {
    EXPECT_EQ(*known, relay::FrameType::peer_absent);
    EXPECT_EQ(hex(relay::encode_peer_absent(key_of("key"))), hex(bytes));
    EXPECT_EQ(relay::parse_peer_absent(frame.payload).value(), key_of("key"));
  } else if (type == "ping" || type == "pong") {
    EXPECT_EQ(*known, type == "ping" ? relay::FrameType::ping : relay::FrameType::pong);
    const auto data = hex_array<8>(value.at("data"));
    EXPECT_EQ(hex(type == "ping" ? relay::encode_ping(data) : relay::encode_pong(data)), hex(bytes));
    EXPECT_EQ(relay::parse_ping(frame.payload).value(), data);
  } else {
    FAIL() << "no relay frame " << type;
  }
}

// An HTTP message as the document shows it: lines of the head end in LF
// there and in CR LF on the wire; the body after the blank line is as it is.
std::string wire_http(const std::string& shown) {
  const auto blank = shown.find("\n\n");
  if (blank == std::string::npos) throw std::runtime_error("no blank line after the head");
  std::string out;
  for (char c : shown.substr(0, blank + 2)) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out + shown.substr(blank + 2);
}

void check_relay_http(const Parts& parts) {
  expect_parts(parts, {"json", "http"});
  const json value = json_part(parts);
  const std::string message = wire_http(parts.at("http"));
  const std::string kind = value.at("message");
  if (kind == "upgrade-request") {
    EXPECT_EQ(relay::upgrade_request(value.at("host").get<std::string>()), message);
    auto target = relay::parse_upgrade_request(message);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, relay::RequestTarget::relay);
  } else if (kind == "switching-protocols") {
    EXPECT_EQ(relay::switching_protocols_response(), message);
    auto upgraded = relay::parse_upgrade_response(message);
    EXPECT_TRUE(upgraded) << upgraded.error();
  } else if (kind == "health") {
    EXPECT_EQ(relay::health_response(), message);
  } else if (kind == "error") {
    EXPECT_EQ(relay::error_response(value.at("status").get<int>()), message);
    EXPECT_FALSE(relay::parse_upgrade_response(message.substr(0, *http::find_head_end(message))));
  } else {
    FAIL() << "no relay HTTP message " << kind;
  }
}

// ---- binding requests and answers ----

void check_binding(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  const auto transaction = hex_array<12>(value.at("transaction"));
  EXPECT_TRUE(is_binding_message(bytes));
  EXPECT_FALSE(is_path_message(bytes));
  const std::string type = value.at("type");
  if (type == "request") {
    EXPECT_EQ(encode_binding_request(transaction), bytes);
    EXPECT_EQ(decode_binding_request(bytes), transaction);
  } else if (type == "answer") {
    const auto seen_from = endpoint_of(value.at("seen_from"));
    EXPECT_EQ(hex(encode_binding_answer(transaction, seen_from)), hex(bytes));
    EXPECT_EQ(decode_binding_answer(bytes, transaction), seen_from);
  } else {
    FAIL() << "no binding message " << type;
  }
}

// ---- path messages ----

json to_json(const PathMessage& message) {
  return std::visit(
      [](const auto& m) -> json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PathCandidates>) {
          json addresses = json::array();
          for (const auto& a : m.addresses) addresses.push_back(text_of(a));
          return {{"kind", "candidates"}, {"tag", hex(m.tag)}, {"addresses", addresses}};
        } else if constexpr (std::is_same_v<M, PathProbe>) {
          return {{"kind", "probe"}, {"transaction", hex(m.transaction)}, {"reply_to", hex(m.reply_to)}};
        } else {
          return {{"kind", "answer"}, {"transaction", hex(m.transaction)}, {"seen_from", text_of(m.seen_from)}};
        }
      },
      message);
}

PathMessage path_message_of(const json& j) {
  const std::string kind = j.at("kind");
  if (kind == "candidates") {
    PathCandidates m{hex_array<8>(j.at("tag")), {}};
    for (const auto& a : j.at("addresses")) m.addresses.push_back(endpoint_of(a));
    return m;
  }
  if (kind == "probe") return PathProbe{hex_array<12>(j.at("transaction")), hex_array<8>(j.at("reply_to"))};
  if (kind == "answer") return PathAnswer{hex_array<12>(j.at("transaction")), endpoint_of(j.at("seen_from"))};
  throw std::runtime_error("no path message " + kind);
}

constexpr std::size_t clear_header = 2 + sizeof(PathTag) + crypto_box_NONCEBYTES;

// What `datagram` seals under `key`: the tag, then the body.
Bytes opened_plain(const PathKey& key, const Bytes& datagram) {
  if (datagram.size() < clear_header + crypto_box_MACBYTES) throw std::runtime_error("datagram too short");
  Bytes plain(datagram.size() - clear_header - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(plain.data(), datagram.data() + clear_header, datagram.size() - clear_header,
                                   datagram.data() + 2 + sizeof(PathTag), key.shared.data()) != 0)
    throw std::runtime_error("the seal does not open");
  return plain;
}

struct KeyPair {
  PathKey sender;
  PathKey receiver;
};

KeyPair keys_between(const Seed& from, const Seed& to) {
  auto sender = path_key(from, public_key_of(to));
  auto receiver = path_key(to, public_key_of(from));
  if (!sender || !receiver) throw std::runtime_error("no path key");
  return {*sender, *receiver};
}

// The body a message is sealed with, found by opening what the program
// seals (its nonce is random, so only the body can be compared).
Bytes sealed_body(const KeyPair& keys, const PathTag& to, const PathMessage& message) {
  const Bytes datagram = seal_path_message(keys.sender, to, message);
  const Bytes plain = opened_plain(keys.sender, datagram);
  if (!std::equal(to.begin(), to.end(), plain.begin())) throw std::runtime_error("the sealed tag differs");
  return Bytes(plain.begin() + sizeof(PathTag), plain.end());
}

void check_path_body(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes body = hex_part(parts, "hex");
  auto decoded = decode_path_body(body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_json(*decoded), value);
  Seed a{}, b;
  b.fill(1);
  EXPECT_EQ(hex(sealed_body(keys_between(a, b), PathTag{}, path_message_of(value))), hex(body));
}

void check_sealed_path_message(const Parts& parts) {
  expect_parts(parts, {"json", "hex", "key"});
  const json value = json_part(parts);
  const Bytes datagram = hex_part(parts, "hex");
  const auto keys = keys_between(hex_array<32>(value.at("from_seed")), hex_array<32>(value.at("to_seed")));
  EXPECT_EQ(hex(keys.sender.shared), hex(hex_part(parts, "key")));
  EXPECT_EQ(keys.sender.shared, keys.receiver.shared);
  const auto to = hex_array<8>(value.at("to"));
  const auto nonce = hex_array<24>(value.at("nonce"));
  const PathMessage message = path_message_of(value.at("message"));

  // The document's layout, sealed with its nonce.
  const Bytes body = sealed_body(keys, to, message);
  Bytes plain(to.begin(), to.end());
  plain.insert(plain.end(), body.begin(), body.end());
  Bytes expected{0x0c, body.at(0)};
  expected.insert(expected.end(), to.begin(), to.end());
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  expected.resize(clear_header + crypto_box_MACBYTES + plain.size());
  crypto_box_easy_afternm(expected.data() + clear_header, plain.data(), plain.size(), nonce.data(),
                          keys.sender.shared.data());
  EXPECT_EQ(hex(datagram), hex(expected));

  // What the program seals has that layout but for its own nonce.
  const Bytes sealed = seal_path_message(keys.sender, to, message);
  ASSERT_EQ(sealed.size(), datagram.size());
  EXPECT_EQ(hex(std::span(sealed).first(2 + sizeof(PathTag))), hex(std::span(datagram).first(2 + sizeof(PathTag))));

  EXPECT_TRUE(is_path_message(datagram));
  EXPECT_FALSE(is_binding_message(datagram));
  EXPECT_EQ(path_message_tag(datagram), to);
  auto opened = open_path_message(keys.receiver, datagram);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_json(*opened), value.at("message"));
}

void check_path(const Parts& parts) {
  if (json_part(parts).at("kind") == "sealed") {
    check_sealed_path_message(parts);
  } else {
    check_path_body(parts);
  }
}

const std::map<std::string, std::function<void(const Parts&)>>& checks() {
  static const std::map<std::string, std::function<void(const Parts&)>> table{
      {"relay", check_relay_frame},
      {"relay-http", check_relay_http},
      {"binding", check_binding},
      {"path", check_path},
  };
  return table;
}

TEST(ProtocolDoc, EndpointExamplesMatchTheCodecs) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(doc().problems, std::vector<std::string>{});
  EXPECT_GT(test::check_doc_examples(doc(), "endpoint", "core", checks()), 0u);
  for (const auto& [id, rows] : doc().tables)
    if (!id.starts_with("core.")) ADD_FAILURE() << "no check for the table " << id;
}

}  // namespace
}  // namespace tavro::net
