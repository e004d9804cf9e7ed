#include "core/protocol/protocol.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include <algorithm>

#include "core/base/overloaded.hpp"
#include "core/base/url.hpp"

namespace tavro {

namespace {

// Propagates a failed read out of the enclosing decoder. (`var` names the
// variable it declares: it cannot stand in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRO_TRY(var, expr)                               \
  auto var##_result = (expr);                              \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
// NOLINTEND(bugprone-macro-parentheses)

void write_socket_address(WireWriter& w, const SocketAddress& a) {
  w.variant(a.family == SocketAddress::Family::V4 ? 0 : 1);
  w.fixed(a.ip_bytes());
  w.u16(a.port);
}

Result<SocketAddress> read_socket_address(WireReader& r) {
  TAVRO_TRY(family, r.variant(2, "SocketAddr"));
  SocketAddress a;
  a.family = family == 0 ? SocketAddress::Family::V4 : SocketAddress::Family::V6;
  TAVRO_TRY(ip, r.take(family == 0 ? 4 : 16));
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  TAVRO_TRY(port, r.u16());
  a.port = port;
  return a;
}

void write_transport_address(WireWriter& w, const TransportAddress& t) {
  std::visit(overloaded{
                 [&](const TransportAddress::Relay& relay) {
                   w.variant(0);
                   w.string(relay.url);
                 },
                 [&](const TransportAddress::Ip& ip) {
                   w.variant(1);
                   write_socket_address(w, ip.addr);
                 },
                 [&](const TransportAddress::Custom& custom) {
                   w.variant(2);
                   w.u64(custom.address.id);
                   w.bytes(custom.address.data);
                 },
             },
             t.value);
}

Result<TransportAddress> read_transport_address(WireReader& r) {
  TAVRO_TRY(index, r.variant(3, "TransportAddr"));
  switch (index) {
    case 0: {
      TAVRO_TRY(url, r.string());
      if (!is_absolute_url(url)) return fail(fmt::format("invalid relay URL \"{}\"", url));
      return TransportAddress{TransportAddress::Relay{std::move(url)}};
    }
    case 1: {
      TAVRO_TRY(addr, read_socket_address(r));
      return TransportAddress{TransportAddress::Ip{addr}};
    }
    default: {
      TAVRO_TRY(id, r.u64());
      TAVRO_TRY(data, r.bytes());
      return TransportAddress{TransportAddress::Custom{CustomAddress{id, std::move(data)}}};
    }
  }
}

Result<PeerId> read_peer_id(WireReader& r) {
  TAVRO_TRY(raw, r.fixed<32>());
  return peer_id_from_bytes(raw);
}

Result<ContentKind> read_content_kind(WireReader& r) {
  TAVRO_TRY(index, r.variant(content_kind_count, "ContentKind"));
  return static_cast<ContentKind>(index);
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// A byte array as a list of decimal bytes, "[1, 2, 3]".
std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(bytes[i]);
  return out + "]";
}

}  // namespace

void add_transport_address(std::vector<TransportAddress>& set, TransportAddress address) {
  if (std::find(set.begin(), set.end(), address) == set.end()) set.push_back(std::move(address));
}

namespace {

// Hashes an address from its parts, without encoding or allocating, so a list
// of any length is checked in linear time and little memory.
std::size_t address_hash(const TransportAddress& address) {
  return std::visit(overloaded{
                        [](const TransportAddress::Relay& relay) {
                          return std::hash<std::string_view>{}(relay.url) * 3 + 0;
                        },
                        [](const TransportAddress::Ip& ip) {
                          std::array<char, 19> key{};
                          key[0] = static_cast<char>(ip.addr.family);
                          std::copy(ip.addr.ip.begin(), ip.addr.ip.end(), key.begin() + 1);
                          key[17] = static_cast<char>(ip.addr.port >> 8);
                          key[18] = static_cast<char>(ip.addr.port & 0xff);
                          return std::hash<std::string_view>{}({key.data(), key.size()}) * 3 + 1;
                        },
                        [](const TransportAddress::Custom& custom) {
                          const std::string_view data{reinterpret_cast<const char*>(custom.address.data.data()),
                                                      custom.address.data.size()};
                          return (std::hash<std::string_view>{}(data) ^ std::hash<std::uint64_t>{}(custom.address.id)) *
                                     3 +
                                 2;
                        },
                    },
                    address.value);
}

// A device's addresses as they are read: each distinct one once, in the order
// first seen, and no more than `max_addresses_per_device`.
struct DistinctAddresses {
  std::vector<TransportAddress> list;
  std::unordered_multimap<std::size_t, std::size_t> by_hash;  // hash -> index in list

  void add(TransportAddress address) {
    if (list.size() >= max_addresses_per_device) return;
    const auto hash = address_hash(address);
    const auto [first, last] = by_hash.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (list[it->second] == address) return;
    by_hash.emplace(hash, list.size());
    list.push_back(std::move(address));
  }
};

}  // namespace

void keep_distinct_addresses(std::vector<TransportAddress>& list) {
  DistinctAddresses distinct;
  for (auto& address : list) distinct.add(std::move(address));
  list = std::move(distinct.list);
}

void write_device_info(WireWriter& w, const DeviceInfo& info) {
  w.string(info.name);
  w.variant(static_cast<std::uint32_t>(info.kind));
}

void write_node_address(WireWriter& w, const NodeAddress& addr) {
  w.fixed(addr.id.bytes);
  w.uleb(addr.addrs.size());
  for (const auto& t : addr.addrs) write_transport_address(w, t);
}

Result<DeviceInfo> read_device_info(WireReader& r) {
  TAVRO_TRY(name, r.string());
  TAVRO_TRY(kind, r.variant(device_kind_count, "DeviceKind"));
  return DeviceInfo{std::move(name), static_cast<DeviceKind>(kind)};
}

Result<NodeAddress> read_node_address(WireReader& r) {
  TAVRO_TRY(id, read_peer_id(r));
  TAVRO_TRY(count, r.length());
  // Every address is read, to reach what follows the list; past the limit
  // they are only read past.
  DistinctAddresses distinct;
  for (std::size_t i = 0; i < count; ++i) {
    TAVRO_TRY(t, read_transport_address(r));
    distinct.add(std::move(t));
  }
  return NodeAddress{id, std::move(distinct.list)};
}

std::vector<std::uint8_t> encode(const Request& request) {
  WireWriter w;
  w.variant(static_cast<std::uint32_t>(request.value.index()));
  std::visit(overloaded{
                 [&](const Request::Pair& pair) {
                   w.fixed(pair.secret);
                   write_device_info(w, pair.device);
                   write_node_address(w, pair.addr);
                 },
                 [&](const Request::Content& content) {
                   w.variant(static_cast<std::uint32_t>(content.kind));
                   w.string(content.text);
                   if (content.id) {
                     const std::array<std::uint8_t, 1> tag{extension_tag};
                     w.fixed(tag);
                     w.fixed(*content.id);
                   }
                 },
                 [&](const Request::FileOffer& offer) {
                   w.fixed(offer.id);
                   w.string(offer.name);
                   w.u64(offer.size);
                   w.fixed(offer.resume_key);
                   w.boolean(offer.clipboard);
                   if (offer.earlier) {
                     const std::array<std::uint8_t, 1> tag{extension_tag};
                     w.fixed(tag);
                     w.fixed(*offer.earlier);
                   }
                 },
                 [&](const Request::Compare& compare) {
                   w.fixed(compare.commitment);
                   write_device_info(w, compare.device);
                   write_node_address(w, compare.addr);
                 },
                 [&](const Request::Reveal& reveal) { w.fixed(reveal.nonce); },
                 [&](const Request::Confirm& confirm) { w.boolean(confirm.accepted); },
             },
             request.value);
  return std::move(w.out);
}

std::vector<std::uint8_t> encode(const Response& response) {
  WireWriter w;
  w.variant(static_cast<std::uint32_t>(response.value.index()));
  std::visit(overloaded{
                 [&](const Response::Paired& paired) { write_device_info(w, paired.device); },
                 [&](const Response::Ok&) {},
                 [&](const Response::Accept& accept) { w.u64(accept.offset); },
                 [&](const Response::Done&) {},
                 [&](const Response::Rejected& rejected) { w.variant(static_cast<std::uint32_t>(rejected.reason)); },
                 [&](const Response::Committed& committed) {
                   w.fixed(committed.commitment);
                   write_device_info(w, committed.device);
                 },
                 [&](const Response::Revealed& revealed) { w.fixed(revealed.nonce); },
                 [&](const Response::Declined&) {},
             },
             response.value);
  return std::move(w.out);
}

Result<Request> decode_request(std::span<const std::uint8_t> payload) {
  WireReader r{payload};
  TAVRO_TRY(index, r.variant(request_kind_count, "Request"));
  switch (index) {
    case 0: {
      TAVRO_TRY(secret, r.fixed<32>());
      TAVRO_TRY(device, read_device_info(r));
      TAVRO_TRY(addr, read_node_address(r));
      return Request{Request::Pair{secret, std::move(device), std::move(addr)}};
    }
    case 1: {
      TAVRO_TRY(kind, read_content_kind(r));
      TAVRO_TRY(text, r.string());
      Request::Content content{kind, std::move(text)};
      // Other bytes after the text stay ignored, as the protocol has it.
      if (r.remaining() >= 1 + std::tuple_size_v<ContentId> && r.in[r.pos] == extension_tag) {
        ++r.pos;
        TAVRO_TRY(id, r.fixed<std::tuple_size_v<ContentId>>());
        content.id = id;
      }
      return Request{std::move(content)};
    }
    case 2: {
      TAVRO_TRY(id, r.fixed<16>());
      TAVRO_TRY(name, r.string());
      TAVRO_TRY(size, r.u64());
      TAVRO_TRY(resume_key, r.fixed<32>());
      TAVRO_TRY(clipboard, r.boolean());
      Request::FileOffer offer{id, std::move(name), size, resume_key, clipboard};
      if (r.remaining() >= 1 + id.size() && r.in[r.pos] == extension_tag) {
        ++r.pos;
        TAVRO_TRY(earlier, r.fixed<16>());
        offer.earlier = earlier;
      }
      return Request{std::move(offer)};
    }
    case 3: {
      TAVRO_TRY(commitment, r.fixed<32>());
      TAVRO_TRY(device, read_device_info(r));
      TAVRO_TRY(addr, read_node_address(r));
      return Request{Request::Compare{commitment, std::move(device), std::move(addr)}};
    }
    case 4: {
      TAVRO_TRY(nonce, r.fixed<32>());
      return Request{Request::Reveal{nonce}};
    }
    default: {
      TAVRO_TRY(accepted, r.boolean());
      return Request{Request::Confirm{accepted}};
    }
  }
}

Result<Response> decode_response(std::span<const std::uint8_t> payload) {
  WireReader r{payload};
  TAVRO_TRY(index, r.variant(response_kind_count, "Response"));
  switch (index) {
    case 0: {
      TAVRO_TRY(device, read_device_info(r));
      return Response{Response::Paired{std::move(device)}};
    }
    case 1: return Response{Response::Ok{}};
    case 2: {
      TAVRO_TRY(offset, r.u64());
      return Response{Response::Accept{offset}};
    }
    case 3: return Response{Response::Done{}};
    case 4: {
      TAVRO_TRY(reason, r.variant(error_code_count, "ErrorCode"));
      return Response{Response::Rejected{static_cast<ErrorCode>(reason)}};
    }
    case 5: {
      TAVRO_TRY(commitment, r.fixed<32>());
      TAVRO_TRY(device, read_device_info(r));
      return Response{Response::Committed{commitment, std::move(device)}};
    }
    case 6: {
      TAVRO_TRY(nonce, r.fixed<32>());
      return Response{Response::Revealed{nonce}};
    }
    default: return Response{Response::Declined{}};
  }
}

std::string_view device_kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Iphone: return "Iphone";
    case DeviceKind::Ipad: return "Ipad";
    case DeviceKind::Mac: return "Mac";
    case DeviceKind::Windows: return "Windows";
    case DeviceKind::Linux: return "Linux";
    case DeviceKind::Other: return "Other";
  }
  return "Other";
}

std::string_view variant_name(const Response& response) {
  static constexpr std::string_view names[] = {"Paired",   "Ok",        "Accept",   "Done",
                                               "Rejected", "Committed", "Revealed", "Declined"};
  return names[response.value.index()];
}

std::string debug_render(const Response& response) {
  return std::visit(
      overloaded{
          [](const Response::Paired& paired) {
            return fmt::format("Paired {{ device: DeviceInfo {{ name: {}, kind: {} }} }}",
                               debug_string(paired.device.name), device_kind_name(paired.device.kind));
          },
          [](const Response::Ok&) { return std::string("Ok"); },
          [](const Response::Accept& accept) { return fmt::format("Accept {{ offset: {} }}", accept.offset); },
          [](const Response::Done&) { return std::string("Done"); },
          [](const Response::Rejected& rejected) {
            return fmt::format("Rejected {{ reason: {} }}", error_code_name(rejected.reason));
          },
          [](const Response::Committed& committed) {
            return fmt::format("Committed {{ commitment: {}, device: DeviceInfo {{ name: {}, kind: {} }} }}",
                               debug_bytes(committed.commitment), debug_string(committed.device.name),
                               device_kind_name(committed.device.kind));
          },
          [](const Response::Revealed& revealed) {
            return fmt::format("Revealed {{ nonce: {} }}", debug_bytes(revealed.nonce));
          },
          [](const Response::Declined&) { return std::string("Declined"); },
      },
      response.value);
}

}  // namespace tavro
