#pragma once

// The messages two devices exchange, and their byte layout. One stream carries
// one Request and its Responses; file bytes follow a FileOffer unframed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"
#include "core/base/wire.hpp"

namespace tavro {

inline constexpr std::string_view tavro_alpn = "tavro/1";

enum class DeviceKind : std::uint8_t { Iphone, Ipad, Mac, Windows, Linux, Other };
inline constexpr std::uint32_t device_kind_count = 6;

struct DeviceInfo {
  std::string name;
  DeviceKind kind = DeviceKind::Other;
  bool operator==(const DeviceInfo&) const = default;
};

enum class ContentKind : std::uint8_t { Text, Link, Clipboard };
inline constexpr std::uint32_t content_kind_count = 3;

// An IPv4 or IPv6 socket address; flow information and scope are not carried.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;

  std::span<const std::uint8_t> ip_bytes() const {
    return {ip.data(), family == Family::V4 ? 4u : 16u};
  }
  bool operator==(const SocketAddress&) const = default;
};

struct CustomAddress {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const CustomAddress&) const = default;
};

// The variants live at namespace scope and are named through the enclosing
// type: g++ 12 cannot see that a nested type with member initialisers is
// default-constructible until the enclosing type is complete, and asio's
// co_spawn needs default-constructible results.
namespace transport_address {
struct Relay {
  std::string url;
  bool operator==(const Relay&) const = default;
};
struct Ip {
  SocketAddress addr;
  bool operator==(const Ip&) const = default;
};
struct Custom {
  CustomAddress address;
  bool operator==(const Custom&) const = default;
};
}  // namespace transport_address

struct TransportAddress {
  using Relay = transport_address::Relay;
  using Ip = transport_address::Ip;
  using Custom = transport_address::Custom;
  std::variant<Relay, Ip, Custom> value;
  bool operator==(const TransportAddress&) const = default;
};

// How to reach a device: its id and a set of addresses (no duplicates, kept
// in the order first seen).
struct NodeAddress {
  PeerId id;
  std::vector<TransportAddress> addrs;
  bool operator==(const NodeAddress&) const = default;
};

// What names one short item across its attempts, so that a receiver stores
// it once however often it arrives.
using ContentId = std::array<std::uint8_t, 16>;
// The optional extensions after a Content request's text (then the
// ContentId) and after a FileOffer's `clipboard` (then the earlier transfer
// id) start with this tag byte. A peer that does not know them ignores
// them, as every decoder ignores what follows a complete message.
inline constexpr std::uint8_t extension_tag = 0x01;

namespace request {
struct Pair {
  std::array<std::uint8_t, 32> secret{};
  DeviceInfo device;
  NodeAddress addr;
};
struct Content {
  ContentKind kind = ContentKind::Text;
  std::string text;
  std::optional<ContentId> id = std::nullopt;
};
struct FileOffer {
  std::array<std::uint8_t, 16> id{};
  std::string name;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> resume_key{};
  bool clipboard = false;
  // Optional extension after `clipboard`: the transfer id under which this
  // file went to the device before without its sender learning whether it
  // arrived (written as the tag byte, then the id).
  std::optional<std::array<std::uint8_t, 16>> earlier = std::nullopt;
};
// Pairing a nearby device by comparing six digits (this program's own
// addition to the protocol; docs/protocol.md): the initiator's commitment
// to its nonce opens the stream, its nonce follows once it holds the
// responder's commitment, and its user's answer last.
struct Compare {
  std::array<std::uint8_t, 32> commitment{};
  DeviceInfo device;
  NodeAddress addr;
};
struct Reveal {
  std::array<std::uint8_t, 32> nonce{};
};
struct Confirm {
  bool accepted = false;
};
}  // namespace request

struct Request {
  using Pair = request::Pair;
  using Content = request::Content;
  using FileOffer = request::FileOffer;
  using Compare = request::Compare;
  using Reveal = request::Reveal;
  using Confirm = request::Confirm;
  std::variant<Pair, Content, FileOffer, Compare, Reveal, Confirm> value;
};
inline constexpr std::uint32_t request_kind_count = 6;

namespace response {
struct Paired {
  DeviceInfo device;
};
struct Ok {};
struct Accept {
  std::uint64_t offset = 0;
};
struct Done {};
struct Rejected {
  ErrorCode reason = ErrorCode::BadRequest;
};
// The responder's half of a comparison: its commitment (with its device),
// its nonce once it has checked the initiator's, and, when its user did not
// confirm, Declined in place of Paired.
struct Committed {
  std::array<std::uint8_t, 32> commitment{};
  DeviceInfo device;
};
struct Revealed {
  std::array<std::uint8_t, 32> nonce{};
};
struct Declined {};
}  // namespace response

struct Response {
  using Paired = response::Paired;
  using Ok = response::Ok;
  using Accept = response::Accept;
  using Done = response::Done;
  using Rejected = response::Rejected;
  using Committed = response::Committed;
  using Revealed = response::Revealed;
  using Declined = response::Declined;
  std::variant<Paired, Ok, Accept, Done, Rejected, Committed, Revealed, Declined> value;
};
inline constexpr std::uint32_t response_kind_count = 8;

std::vector<std::uint8_t> encode(const Request& request);
std::vector<std::uint8_t> encode(const Response& response);

// Decoding reads from the front of `payload` and ignores trailing bytes.
// Fails with the reason: an unknown variant index, a bad boolean, an overlong
// or overflowing integer, invalid UTF-8, an invalid relay URL, an invalid
// public key, or a payload that ends early.
Result<Request> decode_request(std::span<const std::uint8_t> payload);
Result<Response> decode_response(std::span<const std::uint8_t> payload);

// The pieces shared with the pairing ticket.
void write_device_info(WireWriter& w, const DeviceInfo& info);
void write_node_address(WireWriter& w, const NodeAddress& addr);
Result<DeviceInfo> read_device_info(WireReader& r);
Result<NodeAddress> read_node_address(WireReader& r);

// Adds `address` unless an equal one is already there (a linear search: for
// building short lists one by one).
void add_transport_address(std::vector<TransportAddress>& set, TransportAddress address);

// The addresses of one device that are kept, from a peer or a stored file: a
// real device has a handful (its interfaces and a relay), so a longer list is
// cut here rather than held and dialled.
inline constexpr std::size_t max_addresses_per_device = 64;

// Removes every address equal to an earlier one, keeping the first-seen order,
// then all but the first `max_addresses_per_device`, in time linear in the
// list's length.
void keep_distinct_addresses(std::vector<TransportAddress>& list);

// "Accept { offset: 42 }", "Done", "Paired { device: DeviceInfo { name: \"x\", kind: Windows } }".
std::string debug_render(const Response& response);

std::string_view device_kind_name(DeviceKind kind);  // "Windows"
std::string_view variant_name(const Response& response);

}  // namespace tavro
