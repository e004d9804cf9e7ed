#pragma once

// The relay's wire format, shared by the relay server and the endpoint that
// uses it: an HTTP/1.1 upgrade, then frames of `type: u8 | length: u32 BE |
// payload`. Everything here is pure: no sockets, no clocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::net::relay {

// A relay protocol failure, as a readable message.
template <class T>
using Parsed = std::expected<T, std::string>;

using Key = std::array<uint8_t, 32>;  // an Ed25519 public key
using Nonce = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using PingData = std::array<uint8_t, 8>;

inline constexpr uint8_t protocol_version = 1;
inline constexpr size_t frame_header_size = 5;
// A Send/Recv frame is a key and one UDP datagram, so this leaves room for
// the largest datagram.
inline constexpr size_t max_frame_payload = 65'600;
inline constexpr size_t max_datagram = 65'535;
inline constexpr size_t max_reason = 256;
inline constexpr std::string_view upgrade_token = "tavro-relay/1";
inline constexpr std::string_view relay_path = "/relay";
inline constexpr std::string_view health_path = "/health";
static_assert(max_frame_payload >= 32 + max_datagram);

enum class FrameType : uint8_t {
  challenge = 0x01,    // server→client: version + nonce
  auth = 0x02,         // client→server: key + signature
  welcome = 0x03,      // server→client: authenticated
  refused = 0x04,      // server→client: reason, then the server closes
  send = 0x10,         // client→server: destination key + datagram
  recv = 0x11,         // server→client: source key + datagram
  peer_absent = 0x12,  // server→client: no connection holds this key
  ping = 0x20,
  pong = 0x21,
};

// None for a type this version does not know.
std::optional<FrameType> known_frame_type(uint8_t type);

// One whole frame. `type` stays a raw byte so a client can skip types that
// newer servers add.
struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// Cuts frames out of a byte stream, holding at most one frame (header and a
// payload of at most `max_frame_payload` bytes) at a time, and of that only
// what has arrived.
class FrameReader {
 public:
  // Takes bytes from the front of `input` until one frame is complete (then
  // returns it) or `input` is used up (then returns none). Fails, without
  // allocating, on a length above `max_frame_payload`; the stream is then
  // unusable.
  Parsed<std::optional<Frame>> read(std::span<const uint8_t>& input);

  // Bytes of an unfinished frame held so far.
  size_t buffered() const { return header_filled_ + payload_.size(); }
  // Bytes allocated for the unfinished frame's payload.
  size_t reserved() const { return payload_.capacity(); }
  // Hands a finished frame's payload back, so that the next frame fills its
  // room instead of a new allocation; only room for at most 4 KiB is kept,
  // since a reader waiting for its next frame should hold little.
  void reuse(std::vector<uint8_t> payload);

 private:
  std::array<uint8_t, frame_header_size> header_{};
  size_t header_filled_ = 0;
  std::vector<uint8_t> payload_;
  size_t payload_length_ = 0;  // what the header announced
};

// Encoders: whole frames, header included.
std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload);
std::vector<uint8_t> encode_challenge(const Nonce& nonce);
std::vector<uint8_t> encode_auth(const Key& key, const Signature& signature);
std::vector<uint8_t> encode_welcome();
// The reason is cut to `max_reason` bytes, at a UTF-8 character boundary.
std::vector<uint8_t> encode_refused(std::string_view reason);
// Fail when the datagram is empty or longer than `max_datagram`.
Parsed<std::vector<uint8_t>> encode_send(const Key& destination, std::span<const uint8_t> datagram);
// What goes before a datagram in a send frame, so that the datagram can be
// queued straight from the sender's buffer; fails as encode_send does.
using AddressedHeader = std::array<uint8_t, frame_header_size + 32>;
Parsed<AddressedHeader> send_header(const Key& destination, size_t datagram_size);
Parsed<std::vector<uint8_t>> encode_recv(const Key& source, std::span<const uint8_t> datagram);
// encode_recv into `frame`, whose room is reused: a relay forwarding packets
// allocates for none of them once its buffers are warm.
Parsed<void> encode_recv_into(std::vector<uint8_t>& frame, const Key& source, std::span<const uint8_t> datagram);
std::vector<uint8_t> encode_peer_absent(const Key& key);
std::vector<uint8_t> encode_ping(const PingData& data);
std::vector<uint8_t> encode_pong(const PingData& data);

// Payload decoders; each fails on a payload of the wrong size or content.
struct AuthPayload {
  Key key{};
  Signature signature{};
};
// A key and the datagram that follows it, viewing the frame's payload.
struct Addressed {
  Key key{};
  std::span<const uint8_t> datagram;
};
Parsed<Nonce> parse_challenge(std::span<const uint8_t> payload);
Parsed<AuthPayload> parse_auth(std::span<const uint8_t> payload);
Parsed<std::string> parse_refused(std::span<const uint8_t> payload);
Parsed<Addressed> parse_send(std::span<const uint8_t> payload);
Parsed<Addressed> parse_recv(std::span<const uint8_t> payload);
Parsed<Key> parse_peer_absent(std::span<const uint8_t> payload);
Parsed<PingData> parse_ping(std::span<const uint8_t> payload);

// The bytes a client signs: "tavro relay auth v1" 0x00 server_name 0x00
// nonce, with the server name in lower case. Binding the relay's name keeps
// a signature made for one relay from being replayed to another.
std::vector<uint8_t> auth_message(std::string_view server_name, const Nonce& nonce);
// Signs with the device's 32-byte Ed25519 seed; the payload carries its
// public key.
AuthPayload sign_auth(const std::array<uint8_t, 32>& seed, std::string_view server_name, const Nonce& nonce);
bool verify_auth(const AuthPayload& auth, std::string_view server_name, const Nonce& nonce);

// The HTTP upgrade; its heads are read as endpoint/https/http_head.hpp
// reads them. `head` is everything up to and including the blank line.

std::string upgrade_request(std::string_view host_header);

enum class RequestTarget { relay, health };
// The request's target, or the HTTP status to refuse it with: 400 for a
// malformed head or a method other than GET, 404 for another path, 426 for
// a relay request without the right upgrade.
std::expected<RequestTarget, int> parse_upgrade_request(std::string_view head);
// 101 and the upgrade, or an error naming what the server answered.
Parsed<void> parse_upgrade_response(std::string_view head);

std::string switching_protocols_response();
std::string health_response();
// A bodiless error answer with "Connection: close".
std::string error_response(int status);

}  // namespace tavro::net::relay
