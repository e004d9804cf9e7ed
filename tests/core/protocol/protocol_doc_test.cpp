// Holds docs/protocol.md to the core's codecs: every worked example whose id
// starts with "core." is encoded from its value and decoded from its bytes,
// and both must agree with the document exactly. Examples of the endpoint's
// codecs ("endpoint.") are the endpoint tests' to check.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/base32.hpp"
#include "core/base/error_code.hpp"
#include "core/base/hex.hpp"
#include "core/base/overloaded.hpp"
#include "core/base/wire.hpp"
#include "core/files/resume_key.hpp"
#include "core/lookup/address_record.hpp"
#include "core/lookup/dht_item.hpp"
#include "core/lookup/record_dns_name.hpp"
#include "core/pairing/ticket.hpp"
#include "core/protocol/address_text.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/protocol.hpp"
#include "tests/support/doc_examples.hpp"

namespace tavro {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Parts = test::DocParts;
using test::expect_parts;
using test::hex_part;
using test::json_part;

const test::DocExamples& doc() {
  static const test::DocExamples examples =
      test::read_doc_examples(std::string(TAVRO_SOURCE_DIR) + "/docs/protocol.md");
  return examples;
}

// Bytes compare as hex, so a failure shows where they differ.
std::string hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

// ---- from the document's JSON to the codec's values ----

Bytes hex_bytes(const json& text) {
  auto bytes = hex_decode_lower(text.get<std::string>());
  if (!bytes) throw std::runtime_error("not lower-case hex: " + text.dump());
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

PeerId peer_of(const json& text) { return parse_peer_id(text.get<std::string>()).value(); }

PeerId public_key_of(const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  PeerId id;
  crypto_sign_seed_keypair(id.bytes.data(), secret.data(), seed.data());
  return id;
}

DeviceKind device_kind_of(const json& name) {
  for (std::uint32_t i = 0; i < device_kind_count; ++i)
    if (device_kind_name(static_cast<DeviceKind>(i)) == name.get<std::string>()) return static_cast<DeviceKind>(i);
  throw std::runtime_error("no device kind " + name.dump());
}

constexpr const char* content_kind_names[] = {"Text", "Link", "Clipboard"};

ContentKind content_kind_of(const json& name) {
  for (std::uint32_t i = 0; i < content_kind_count; ++i)
    if (content_kind_names[i] == name.get<std::string>()) return static_cast<ContentKind>(i);
  throw std::runtime_error("no content kind " + name.dump());
}

ErrorCode error_code_of(const json& name) {
  for (std::uint32_t i = 0; i < error_code_count; ++i)
    if (error_code_name(static_cast<ErrorCode>(i)) == name.get<std::string>()) return static_cast<ErrorCode>(i);
  throw std::runtime_error("no error code " + name.dump());
}

DeviceInfo device_of(const json& j) { return {j.at("name").get<std::string>(), device_kind_of(j.at("kind"))}; }

TransportAddress transport_of(const json& j) {
  if (j.contains("relay")) return {TransportAddress::Relay{j.at("relay").get<std::string>()}};
  if (j.contains("ip")) return {TransportAddress::Ip{parse_socket_address(j.at("ip").get<std::string>()).value()}};
  const auto& custom = j.at("custom");
  return {TransportAddress::Custom{CustomAddress{custom.at("id").get<std::uint64_t>(), hex_bytes(custom.at("data"))}}};
}

NodeAddress node_address_of(const json& j) {
  NodeAddress addr{peer_of(j.at("id")), {}};
  for (const auto& t : j.at("addrs")) addr.addrs.push_back(transport_of(t));
  return addr;
}

Request request_of(const json& j) {
  if (j.contains("Pair")) {
    const auto& p = j.at("Pair");
    return {Request::Pair{hex_array<32>(p.at("secret")), device_of(p.at("device")), node_address_of(p.at("addr"))}};
  }
  if (j.contains("Content")) {
    const auto& c = j.at("Content");
    return {Request::Content{content_kind_of(c.at("kind")), c.at("text").get<std::string>()}};
  }
  if (j.contains("Compare")) {
    const auto& c = j.at("Compare");
    return {
        Request::Compare{hex_array<32>(c.at("commitment")), device_of(c.at("device")), node_address_of(c.at("addr"))}};
  }
  if (j.contains("Reveal")) return {Request::Reveal{hex_array<32>(j.at("Reveal").at("nonce"))}};
  if (j.contains("Confirm")) return {Request::Confirm{j.at("Confirm").at("accepted").get<bool>()}};
  const auto& f = j.at("FileOffer");
  return {Request::FileOffer{hex_array<16>(f.at("id")), f.at("name").get<std::string>(),
                             f.at("size").get<std::uint64_t>(), hex_array<32>(f.at("resume_key")),
                             f.at("clipboard").get<bool>()}};
}

Response response_of(const json& j) {
  if (j.contains("Paired")) return {Response::Paired{device_of(j.at("Paired").at("device"))}};
  if (j.contains("Ok")) return {Response::Ok{}};
  if (j.contains("Accept")) return {Response::Accept{j.at("Accept").at("offset").get<std::uint64_t>()}};
  if (j.contains("Done")) return {Response::Done{}};
  if (j.contains("Committed")) {
    const auto& c = j.at("Committed");
    return {Response::Committed{hex_array<32>(c.at("commitment")), device_of(c.at("device"))}};
  }
  if (j.contains("Revealed")) return {Response::Revealed{hex_array<32>(j.at("Revealed").at("nonce"))}};
  if (j.contains("Declined")) return {Response::Declined{}};
  return {Response::Rejected{error_code_of(j.at("Rejected").at("reason"))}};
}

// ---- from the codec's values back to the document's JSON ----

json to_json(const DeviceInfo& d) { return {{"name", d.name}, {"kind", device_kind_name(d.kind)}}; }

json to_json(const NodeAddress& a) {
  json addrs = json::array();
  for (const auto& t : a.addrs) {
    addrs.push_back(
        std::visit(overloaded{
                       [](const TransportAddress::Relay& r) {
                         return json{{"relay", r.url}};
                       },
                       [](const TransportAddress::Ip& ip) {
                         return json{{"ip", format_socket_address(ip.addr)}};
                       },
                       [](const TransportAddress::Custom& c) {
                         return json{{"custom", {{"id", c.address.id}, {"data", hex_encode(c.address.data)}}}};
                       },
                   },
                   t.value));
  }
  return {{"id", a.id.to_string()}, {"addrs", addrs}};
}

json to_json(const Request& r) {
  return std::visit(
      overloaded{
          [](const Request::Pair& p) {
            return json{
                {"Pair", {{"secret", hex_encode(p.secret)}, {"device", to_json(p.device)}, {"addr", to_json(p.addr)}}}};
          },
          [](const Request::Content& c) {
            return json{{"Content", {{"kind", content_kind_names[static_cast<int>(c.kind)]}, {"text", c.text}}}};
          },
          [](const Request::FileOffer& f) {
            return json{{"FileOffer",
                         {{"id", hex_encode(f.id)},
                          {"name", f.name},
                          {"size", f.size},
                          {"resume_key", hex_encode(f.resume_key)},
                          {"clipboard", f.clipboard}}}};
          },
          [](const Request::Compare& c) {
            return json{
                {"Compare",
                 {{"commitment", hex_encode(c.commitment)}, {"device", to_json(c.device)}, {"addr", to_json(c.addr)}}}};
          },
          [](const Request::Reveal& r) {
            return json{{"Reveal", {{"nonce", hex_encode(r.nonce)}}}};
          },
          [](const Request::Confirm& c) {
            return json{{"Confirm", {{"accepted", c.accepted}}}};
          },
      },
      r.value);
}

json to_json(const Response& r) {
  return std::visit(
      overloaded{
          [](const Response::Paired& p) {
            return json{{"Paired", {{"device", to_json(p.device)}}}};
          },
          [](const Response::Ok&) {
            return json{{"Ok", json::object()}};
          },
          [](const Response::Accept& a) {
            return json{{"Accept", {{"offset", a.offset}}}};
          },
          [](const Response::Done&) {
            return json{{"Done", json::object()}};
          },
          [](const Response::Rejected& r) {
            return json{{"Rejected", {{"reason", error_code_name(r.reason)}}}};
          },
          [](const Response::Committed& c) {
            return json{{"Committed", {{"commitment", hex_encode(c.commitment)}, {"device", to_json(c.device)}}}};
          },
          [](const Response::Revealed& r) {
            return json{{"Revealed", {{"nonce", hex_encode(r.nonce)}}}};
          },
          [](const Response::Declined&) {
            return json{{"Declined", json::object()}};
          },
      },
      r.value);
}

// ---- each kind of example ----

// One value of the wire encoding; or bytes a reader refuses, with its reason.
void check_wire(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  const std::string type = value.at("type");
  WireReader r{bytes};
  WireWriter w;
  json read;
  std::string error;
  auto take = [&](auto got, auto to_value) {
    if (got) {
      read = to_value(*got);
    } else {
      error = got.error().text();
    }
  };
  auto same = [](const auto& v) { return json(v); };
  if (type == "u16") {
    if (value.contains("value")) w.u16(value.at("value").get<std::uint16_t>());
    take(r.u16(), same);
  } else if (type == "u32") {
    if (value.contains("value")) w.u32(value.at("value").get<std::uint32_t>());
    take(r.u32(), same);
  } else if (type == "u64") {
    if (value.contains("value")) w.u64(value.at("value").get<std::uint64_t>());
    take(r.u64(), same);
  } else if (type == "bool") {
    if (value.contains("value")) w.boolean(value.at("value").get<bool>());
    take(r.boolean(), same);
  } else if (type == "string") {
    if (value.contains("value")) w.string(value.at("value").get<std::string>());
    take(r.string(), same);
  } else if (type == "bytes") {
    if (value.contains("value")) w.bytes(hex_bytes(value.at("value")));
    take(r.bytes(), [](const Bytes& b) { return json(hex_encode(b)); });
  } else {
    FAIL() << "no wire type " << type;
  }
  if (value.contains("error")) {
    EXPECT_EQ(error, value.at("error").get<std::string>());
    return;
  }
  EXPECT_EQ(hex(w.out), hex(bytes));
  EXPECT_EQ(error, "");
  EXPECT_EQ(read, value.at("value"));
  EXPECT_EQ(r.remaining(), 0u);
}

// A frame's 4-byte header: the length it announces, or why it is refused.
void check_frame(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes header = hex_part(parts, "hex");
  ASSERT_EQ(header.size(), 4u);
  auto length = frame_length(std::span<const std::uint8_t, 4>(header.data(), 4));
  if (value.contains("error")) {
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().text(), value.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(length) << length.error().text();
  EXPECT_EQ(*length, value.at("length").get<std::size_t>());
  auto framed = frame_bytes(Bytes(*length)).value();
  EXPECT_EQ(hex(std::span(framed).first(4)), hex(header));
}

// A whole frame holding a request or a response, or one a reader refuses.
template <class Message>
void check_message(const Parts& parts, Message (*from_json)(const json&),
                   Result<Message> (*decode)(std::span<const std::uint8_t>)) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes frame = hex_part(parts, "hex");
  ASSERT_GE(frame.size(), 4u);
  auto length = frame_length(std::span<const std::uint8_t, 4>(frame.data(), 4));
  ASSERT_TRUE(length) << length.error().text();
  ASSERT_EQ(*length, frame.size() - 4) << "the frame's length is not that of its payload";
  auto decoded = decode(std::span(frame).subspan(4));
  if (value.contains("error")) {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), value.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(to_json(*decoded), value);
  EXPECT_EQ(hex(frame_bytes(encode(from_json(value))).value()), hex(frame));
}

void check_node_address(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  WireWriter w;
  write_node_address(w, node_address_of(value));
  EXPECT_EQ(hex(w.out), hex(bytes));
  WireReader r{bytes};
  auto read = read_node_address(r);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json(*read), value);
  EXPECT_EQ(r.remaining(), 0u);
}

// A pairing code: its ticket, the ticket's bytes and the code's text.
void check_ticket(const Parts& parts) {
  expect_parts(parts, {"json", "hex", "text"});
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  const std::string code = test::doc_text_line(parts.at("text"));
  PairingTicket ticket{node_address_of(value.at("addr")), hex_array<32>(value.at("secret")),
                       device_of(value.at("device"))};
  EXPECT_EQ(pairing_code_text(ticket), code);
  EXPECT_EQ(code, std::string(pairing_code_prefix) + base32_encode(bytes));
  auto parsed = parse_code(code);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(to_json(parsed->addr), value.at("addr"));
  EXPECT_EQ(hex_encode(parsed->secret), value.at("secret").get<std::string>());
  EXPECT_EQ(to_json(parsed->device), value.at("device"));
}

// A signed address record, and the message its signature covers.
void check_record(const Parts& parts) {
  expect_parts(parts, {"json", "hex", "signed"});
  const json value = json_part(parts);
  const Bytes bytes = hex_part(parts, "hex");
  const Bytes signed_message = hex_part(parts, "signed");
  const auto seed = hex_array<32>(value.at("seed"));
  AddressRecord record{node_address_of(value.at("addr")), value.at("seq").get<std::uint64_t>(),
                       value.at("time").get<std::uint64_t>()};
  EXPECT_EQ(public_key_of(seed), record.addr.id) << "the seed is not the record's device key";

  auto signed_record = sign_record(record, seed);
  ASSERT_TRUE(signed_record) << signed_record.error().text();
  EXPECT_EQ(hex(*signed_record), hex(bytes));

  auto decoded = decode_record(bytes);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(to_json(decoded->addr), value.at("addr"));
  EXPECT_EQ(decoded->seq, record.seq);
  EXPECT_EQ(decoded->time, record.time);
  auto verified = verify_record(bytes, record.addr.id, record.time);
  EXPECT_TRUE(verified) << verified.error().text();

  ASSERT_GE(bytes.size(), record_signature_size);
  const std::string context = "tavro-address-record/1";
  Bytes expected_message(context.begin(), context.end());
  expected_message.push_back(0);
  expected_message.insert(expected_message.end(), bytes.begin(), bytes.end() - record_signature_size);
  EXPECT_EQ(hex(signed_message), hex(expected_message));
  EXPECT_EQ(crypto_sign_verify_detached(bytes.data() + bytes.size() - record_signature_size, signed_message.data(),
                                        signed_message.size(), record.addr.id.bytes.data()),
            0);
}

void check_dns_name(const Parts& parts) {
  expect_parts(parts, {"json", "text"});
  const json value = json_part(parts);
  const std::string name = test::doc_text_line(parts.at("text"));
  const PeerId key = peer_of(value.at("key"));
  auto zone = normalize_dns_zone(value.at("zone").get<std::string>());
  ASSERT_TRUE(zone);
  EXPECT_EQ(record_dns_name(key, *zone), name);
  auto back = record_key_of_dns_name(name, *zone);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key.bytes);
}

// A record as a DHT item: its bencoded value, the text its signature covers
// and the signature. The record is another example's.
void check_dht_item(const Parts& parts) {
  expect_parts(parts, {"json", "value", "signed", "signature"});
  const json value = json_part(parts);
  const auto seed = hex_array<32>(value.at("seed"));
  const auto seq = value.at("seq").get<std::int64_t>();
  EXPECT_EQ(value.at("salt").get<std::string>(), dht_record_salt);
  const auto& record_example = doc().examples.at(value.at("record_of").get<std::string>());
  const Bytes record = hex_part(record_example, "hex");

  auto item_value = dht_item_value(record);
  ASSERT_TRUE(item_value) << item_value.error().text();
  EXPECT_EQ(hex(Bytes(item_value->begin(), item_value->end())), hex(hex_part(parts, "value")));
  const std::string text = dht_signed_text(dht_record_salt, seq, *item_value);
  const Bytes signed_text = hex_part(parts, "signed");
  EXPECT_EQ(hex(Bytes(text.begin(), text.end())), hex(signed_text));
  const auto signature = sign_dht_item(seed, dht_record_salt, seq, *item_value);
  EXPECT_EQ(hex(signature), hex(hex_part(parts, "signature")));
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), signed_text.data(), signed_text.size(),
                                        public_key_of(seed).bytes.data()),
            0);
}

void check_resume_key(const Parts& parts) {
  expect_parts(parts, {"json", "hex"});
  const json value = json_part(parts);
  const ResumeKey key = resume_key(value.at("name").get<std::string>(), value.at("size").get<std::uint64_t>(),
                                   value.at("modified").get<std::uint64_t>());
  EXPECT_EQ(hex(key), hex(hex_part(parts, "hex")));
}

const std::map<std::string, std::function<void(const Parts&)>>& checks() {
  static const std::map<std::string, std::function<void(const Parts&)>> table{
      {"wire", check_wire},
      {"frame", check_frame},
      {"request", [](const Parts& p) { check_message<Request>(p, request_of, decode_request); }},
      {"response", [](const Parts& p) { check_message<Response>(p, response_of, decode_response); }},
      {"node-address", check_node_address},
      {"ticket", check_ticket},
      {"record", check_record},
      {"dns-name", check_dns_name},
      {"dht-item", check_dht_item},
      {"resume-key", check_resume_key},
  };
  return table;
}

std::string unquoted(std::string cell) {
  for (char mark : {'`', '"'})
    if (cell.size() >= 2 && cell.front() == mark && cell.back() == mark) cell = cell.substr(1, cell.size() - 2);
  return cell;
}

TEST(ProtocolDoc, DocumentFollowsTheExampleRules) {
  EXPECT_EQ(doc().problems, std::vector<std::string>{});
  EXPECT_FALSE(doc().examples.empty());
}

TEST(ProtocolDoc, CoreExamplesMatchTheCodecs) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_GT(test::check_doc_examples(doc(), "core", "endpoint", checks()), 0u);
}

TEST(ProtocolDoc, TablesMatchTheCode) {
  for (const auto& [id, rows] : doc().tables) {
    SCOPED_TRACE(id);
    if (id.starts_with("endpoint.")) continue;
    if (id == "core.error-codes") {
      ASSERT_EQ(rows.size(), error_code_count);
      for (std::uint32_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], std::to_string(i));
        EXPECT_EQ(unquoted(rows[i][1]), error_code_name(static_cast<ErrorCode>(i)));
        EXPECT_EQ(unquoted(rows[i][2]), error_code_text(static_cast<ErrorCode>(i)));
      }
    } else if (id == "core.device-kinds") {
      ASSERT_EQ(rows.size(), device_kind_count);
      for (std::uint32_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], std::to_string(i));
        EXPECT_EQ(unquoted(rows[i][1]), device_kind_name(static_cast<DeviceKind>(i)));
      }
    } else {
      ADD_FAILURE() << "no check for this table";
    }
  }
  EXPECT_TRUE(doc().tables.contains("core.error-codes"));
}

}  // namespace
}  // namespace tavro
