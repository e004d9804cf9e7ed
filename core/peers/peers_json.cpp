#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/protocol/address_text.hpp"
#include "core/peers/peers.hpp"
#include "core/base/url.hpp"

namespace tavro {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kind_names[] = {"iphone", "ipad", "mac", "windows", "linux", "other"};

ordered_json transport_to_json(const TransportAddress& t) {
  ordered_json out = ordered_json::object();
  if (auto* relay = std::get_if<TransportAddress::Relay>(&t.value)) {
    out["Relay"] = relay->url;
  } else if (auto* ip = std::get_if<TransportAddress::Ip>(&t.value)) {
    out["Ip"] = format_socket_address(ip->addr);
  } else {
    const auto& custom = std::get<TransportAddress::Custom>(t.value).address;
    ordered_json c = ordered_json::object();
    c["id"] = custom.id;
    c["data"] = ordered_json::array();
    for (std::uint8_t b : custom.data) c["data"].push_back(b);
    out["Custom"] = std::move(c);
  }
  return out;
}

// Reading. Each step names the key it was reading so that a refusal says
// where the file went wrong.
using Json = ordered_json;

Result<const Json*> member(const Json& object, const char* key) {
  if (!object.is_object()) return fail(fmt::format("expected an object holding \"{}\"", key));
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing key \"{}\"", key));
  return &*it;
}

Result<std::string> string_member(const Json& object, const char* key) {
  auto v = member(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  return (*v)->get<std::string>();
}

Result<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  auto v = member(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned()) return fail(fmt::format("\"{}\" is not a non-negative integer", key));
  return (*v)->get<std::uint64_t>();
}

Result<PeerId> id_member(const Json& object, const char* key) {
  auto text = string_member(object, key);
  if (!text) return std::unexpected(text.error());
  auto id = parse_peer_id(*text);
  if (!id) return fail(fmt::format("\"{}\"", key), id.error());
  return id;
}

Result<TransportAddress> transport_from_json(const Json& j) {
  if (!j.is_object() || j.size() != 1) return fail("a transport address must be an object with one key");
  auto only = j.begin();
  const std::string& kind = only.key();
  const Json& value = only.value();
  if (kind == "Relay") {
    if (!value.is_string() || !is_absolute_url(value.get<std::string>()))
      return fail("\"Relay\" is not an absolute URL");
    return TransportAddress{TransportAddress::Relay{value.get<std::string>()}};
  }
  if (kind == "Ip") {
    auto addr = value.is_string() ? parse_socket_address(value.get<std::string>()) : std::nullopt;
    if (!addr) return fail("\"Ip\" is not a socket address");
    return TransportAddress{TransportAddress::Ip{*addr}};
  }
  if (kind == "Custom") {
    auto id = unsigned_member(value, "id");
    if (!id) return std::unexpected(id.error());
    auto data = member(value, "data");
    if (!data) return std::unexpected(data.error());
    if (!(*data)->is_array()) return fail("\"data\" is not an array");
    CustomAddress custom{*id, {}};
    for (const auto& b : **data) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail("\"data\" holds a value that is not a byte");
      custom.data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return TransportAddress{TransportAddress::Custom{std::move(custom)}};
  }
  return fail(fmt::format("unknown transport address kind \"{}\"", kind));
}

Result<PairedPeer> peer_from_json(const Json& j) {
  if (!j.is_object()) return fail("a peer is not an object");
  PairedPeer peer;
  auto id = id_member(j, "id");
  if (!id) return std::unexpected(id.error());
  peer.id = *id;

  auto device = member(j, "device");
  if (!device) return std::unexpected(device.error());
  auto name = string_member(**device, "name");
  if (!name) return std::unexpected(name.error());
  auto kind_text = string_member(**device, "kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = device_kind_from_json(*kind_text);
  if (!kind) return fail(fmt::format("unknown device kind \"{}\"", *kind_text));
  peer.device = DeviceInfo{std::move(*name), *kind};

  auto addr = member(j, "addr");
  if (!addr) return std::unexpected(addr.error());
  auto addr_id = id_member(**addr, "id");
  if (!addr_id) return std::unexpected(addr_id.error());
  peer.addr.id = *addr_id;
  auto addrs = member(**addr, "addrs");
  if (!addrs) return std::unexpected(addrs.error());
  if (!(*addrs)->is_array()) return fail("\"addrs\" is not an array");
  for (const auto& t : **addrs) {
    auto parsed = transport_from_json(t);
    if (!parsed) return std::unexpected(parsed.error());
    peer.addr.addrs.push_back(std::move(*parsed));
  }
  keep_distinct_addresses(peer.addr.addrs);

  auto paired_at = unsigned_member(j, "paired_at");
  if (!paired_at) return std::unexpected(paired_at.error());
  peer.paired_at = *paired_at;
  return peer;
}

std::string parse_error_text(const nlohmann::json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string_view text = e.what();
  if (auto close = text.find("] "); !text.empty() && text.front() == '[' && close != std::string_view::npos)
    text.remove_prefix(close + 2);
  return std::string(text);
}

}  // namespace

std::string_view device_kind_json(DeviceKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::optional<DeviceKind> device_kind_from_json(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kind_names); ++i)
    if (kind_names[i] == text) return static_cast<DeviceKind>(i);
  return std::nullopt;
}

std::string peers_to_json(const std::vector<PairedPeer>& peers) {
  ordered_json list = ordered_json::array();
  for (const auto& p : peers) {
    ordered_json peer = ordered_json::object();
    peer["id"] = p.id.to_string();
    peer["device"] = ordered_json::object();
    peer["device"]["name"] = p.device.name;
    peer["device"]["kind"] = std::string(device_kind_json(p.device.kind));
    peer["addr"] = ordered_json::object();
    peer["addr"]["id"] = p.addr.id.to_string();
    peer["addr"]["addrs"] = ordered_json::array();
    for (const auto& t : p.addr.addrs) peer["addr"]["addrs"].push_back(transport_to_json(t));
    peer["paired_at"] = p.paired_at;
    list.push_back(std::move(peer));
  }
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<PairedPeer>> peers_from_json(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(parse_error_text(e));
  }
  if (!j.is_array()) return fail("expected an array of peers");
  std::vector<PairedPeer> peers;
  peers.reserve(j.size());
  for (const auto& p : j) {
    auto peer = peer_from_json(p);
    if (!peer) return std::unexpected(peer.error());
    peers.push_back(std::move(*peer));
  }
  return peers;
}

}  // namespace tavro
