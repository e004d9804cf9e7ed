#include "endpoint/relay/protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint/https/http_head.hpp"

namespace tavro::net::relay {
namespace {

constexpr std::string_view auth_context = "tavro relay auth v1";

std::unexpected<std::string> bad(std::string message) { return std::unexpected(std::move(message)); }

Parsed<Key> key_at_front(std::span<const uint8_t> payload, const char* what) {
  if (payload.size() < 32) return bad(fmt::format("{} frame too short ({} bytes)", what, payload.size()));
  Key key;
  std::copy_n(payload.begin(), 32, key.begin());
  return key;
}

Parsed<Addressed> parse_addressed(std::span<const uint8_t> payload, const char* what) {
  auto key = key_at_front(payload, what);
  if (!key) return std::unexpected(key.error());
  auto datagram = payload.subspan(32);
  if (datagram.empty()) return bad(fmt::format("{} frame carries no datagram", what));
  if (datagram.size() > max_datagram) {
    return bad(fmt::format("{} frame datagram too large ({} bytes)", what, datagram.size()));
  }
  return Addressed{*key, datagram};
}

Parsed<AddressedHeader> addressed_header(FrameType type, const Key& key, size_t datagram_size) {
  if (datagram_size == 0) return bad("empty datagram");
  if (datagram_size > max_datagram) return bad(fmt::format("datagram too large ({} bytes)", datagram_size));
  AddressedHeader header;
  uint32_t length = static_cast<uint32_t>(32 + datagram_size);
  header[0] = static_cast<uint8_t>(type);
  header[1] = static_cast<uint8_t>(length >> 24);
  header[2] = static_cast<uint8_t>(length >> 16);
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
  std::copy(key.begin(), key.end(), header.begin() + frame_header_size);
  return header;
}

Parsed<void> encode_addressed_into(std::vector<uint8_t>& frame, FrameType type, const Key& key,
                                   std::span<const uint8_t> datagram) {
  auto header = addressed_header(type, key, datagram.size());
  if (!header) return std::unexpected(header.error());
  frame.resize(header->size() + datagram.size());
  std::copy(header->begin(), header->end(), frame.begin());
  std::copy(datagram.begin(), datagram.end(), frame.begin() + static_cast<std::ptrdiff_t>(header->size()));
  return {};
}

Parsed<std::vector<uint8_t>> encode_addressed(FrameType type, const Key& key, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> frame;
  if (auto encoded = encode_addressed_into(frame, type, key, datagram); !encoded)
    return std::unexpected(encoded.error());
  return frame;
}

// Length of the longest prefix of `text` no longer than `limit` that does not
// end inside a UTF-8 sequence.
size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "Upgrade: tavro-relay/1" and a Connection field that lists "upgrade".
bool upgrades_to_relay(const http::Fields& fields) {
  auto upgrade = fields.find("upgrade");
  auto connection = fields.find("connection");
  return upgrade && http::iequals(*upgrade, upgrade_token) && connection && http::lists_token(*connection, "upgrade");
}

}  // namespace

std::optional<FrameType> known_frame_type(uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::challenge:
    case FrameType::auth:
    case FrameType::welcome:
    case FrameType::refused:
    case FrameType::send:
    case FrameType::recv:
    case FrameType::peer_absent:
    case FrameType::ping:
    case FrameType::pong: return static_cast<FrameType>(type);
  }
  return std::nullopt;
}

Parsed<std::optional<Frame>> FrameReader::read(std::span<const uint8_t>& input) {
  if (header_filled_ < frame_header_size) {
    size_t take = std::min(frame_header_size - header_filled_, input.size());
    std::copy_n(input.begin(), take, header_.begin() + header_filled_);
    header_filled_ += take;
    input = input.subspan(take);
    if (header_filled_ < frame_header_size) return std::optional<Frame>{};
    size_t length = (size_t{header_[1]} << 24) | (size_t{header_[2]} << 16) | (size_t{header_[3]} << 8) | header_[4];
    if (length > max_frame_payload) {
      return bad(fmt::format("relay frame too large ({} bytes, at most {})", length, max_frame_payload));
    }
    // The body is held as it arrives, not at the size the header claims: a
    // peer that sends a header and stalls pins no more than it sent.
    payload_.clear();
    payload_length_ = length;
  }
  size_t take = std::min(payload_length_ - payload_.size(), input.size());
  payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
  input = input.subspan(take);
  if (payload_.size() < payload_length_) return std::optional<Frame>{};
  Frame frame{header_[0], std::move(payload_)};
  payload_ = {};
  header_filled_ = 0;
  payload_length_ = 0;
  return std::optional<Frame>(std::move(frame));
}

void FrameReader::reuse(std::vector<uint8_t> payload) {
  constexpr size_t kept_room = 4096;
  if (header_filled_ > 0 || payload_.capacity() > 0 || payload.capacity() > kept_room) return;
  payload.clear();
  payload_ = std::move(payload);
}

std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(frame_header_size + payload.size());
  auto length = static_cast<uint32_t>(payload.size());
  frame[0] = static_cast<uint8_t>(type);
  frame[1] = static_cast<uint8_t>(length >> 24);
  frame[2] = static_cast<uint8_t>(length >> 16);
  frame[3] = static_cast<uint8_t>(length >> 8);
  frame[4] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), frame.begin() + frame_header_size);
  return frame;
}

std::vector<uint8_t> encode_challenge(const Nonce& nonce) {
  std::array<uint8_t, 33> payload;
  payload[0] = protocol_version;
  std::copy(nonce.begin(), nonce.end(), payload.begin() + 1);
  return encode_frame(FrameType::challenge, payload);
}

std::vector<uint8_t> encode_auth(const Key& key, const Signature& signature) {
  std::array<uint8_t, 96> payload;
  std::copy(key.begin(), key.end(), payload.begin());
  std::copy(signature.begin(), signature.end(), payload.begin() + 32);
  return encode_frame(FrameType::auth, payload);
}

std::vector<uint8_t> encode_welcome() { return encode_frame(FrameType::welcome, {}); }

std::vector<uint8_t> encode_refused(std::string_view reason) {
  auto cut = reason.substr(0, utf8_cut(reason, max_reason));
  return encode_frame(FrameType::refused, {reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
}

Parsed<std::vector<uint8_t>> encode_send(const Key& destination, std::span<const uint8_t> datagram) {
  return encode_addressed(FrameType::send, destination, datagram);
}

Parsed<AddressedHeader> send_header(const Key& destination, size_t datagram_size) {
  return addressed_header(FrameType::send, destination, datagram_size);
}

Parsed<std::vector<uint8_t>> encode_recv(const Key& source, std::span<const uint8_t> datagram) {
  return encode_addressed(FrameType::recv, source, datagram);
}

Parsed<void> encode_recv_into(std::vector<uint8_t>& frame, const Key& source, std::span<const uint8_t> datagram) {
  return encode_addressed_into(frame, FrameType::recv, source, datagram);
}

std::vector<uint8_t> encode_peer_absent(const Key& key) { return encode_frame(FrameType::peer_absent, key); }
std::vector<uint8_t> encode_ping(const PingData& data) { return encode_frame(FrameType::ping, data); }
std::vector<uint8_t> encode_pong(const PingData& data) { return encode_frame(FrameType::pong, data); }

Parsed<Nonce> parse_challenge(std::span<const uint8_t> payload) {
  if (payload.size() != 33) return bad(fmt::format("challenge of {} bytes, expected 33", payload.size()));
  if (payload[0] != protocol_version) return bad(fmt::format("relay speaks protocol version {}", payload[0]));
  Nonce nonce;
  std::copy(payload.begin() + 1, payload.end(), nonce.begin());
  return nonce;
}

Parsed<AuthPayload> parse_auth(std::span<const uint8_t> payload) {
  if (payload.size() != 96) return bad(fmt::format("auth of {} bytes, expected 96", payload.size()));
  AuthPayload auth;
  std::copy_n(payload.begin(), 32, auth.key.begin());
  std::copy_n(payload.begin() + 32, 64, auth.signature.begin());
  return auth;
}

Parsed<std::string> parse_refused(std::span<const uint8_t> payload) {
  if (payload.size() > max_reason) return bad(fmt::format("refusal reason of {} bytes", payload.size()));
  return std::string(payload.begin(), payload.end());
}

Parsed<Addressed> parse_send(std::span<const uint8_t> payload) { return parse_addressed(payload, "send"); }
Parsed<Addressed> parse_recv(std::span<const uint8_t> payload) { return parse_addressed(payload, "recv"); }

Parsed<Key> parse_peer_absent(std::span<const uint8_t> payload) {
  if (payload.size() != 32) return bad(fmt::format("peer-absent of {} bytes, expected 32", payload.size()));
  return key_at_front(payload, "peer-absent");
}

Parsed<PingData> parse_ping(std::span<const uint8_t> payload) {
  if (payload.size() != 8) return bad(fmt::format("ping of {} bytes, expected 8", payload.size()));
  PingData data;
  std::copy(payload.begin(), payload.end(), data.begin());
  return data;
}

std::vector<uint8_t> auth_message(std::string_view server_name, const Nonce& nonce) {
  std::vector<uint8_t> message(auth_context.begin(), auth_context.end());
  message.push_back(0);
  for (char c : server_name) message.push_back(static_cast<uint8_t>(lower(c)));
  message.push_back(0);
  message.insert(message.end(), nonce.begin(), nonce.end());
  return message;
}

AuthPayload sign_auth(const std::array<uint8_t, 32>& seed, std::string_view server_name, const Nonce& nonce) {
  AuthPayload auth;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(auth.key.data(), secret.data(), seed.data());
  auto message = auth_message(server_name, nonce);
  crypto_sign_detached(auth.signature.data(), nullptr, message.data(), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return auth;
}

bool verify_auth(const AuthPayload& auth, std::string_view server_name, const Nonce& nonce) {
  auto message = auth_message(server_name, nonce);
  return crypto_sign_verify_detached(auth.signature.data(), message.data(), message.size(), auth.key.data()) == 0;
}

std::string upgrade_request(std::string_view host_header) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", relay_path,
                     host_header, upgrade_token);
}

std::expected<RequestTarget, int> parse_upgrade_request(std::string_view text) {
  auto request = http::parse_request(text);
  if (!request || request->method != "GET") return std::unexpected(400);
  if (request->target == health_path) return RequestTarget::health;
  if (request->target != relay_path) return std::unexpected(404);
  if (request->version != "HTTP/1.1" || !upgrades_to_relay(request->fields)) return std::unexpected(426);
  return RequestTarget::relay;
}

Parsed<void> parse_upgrade_response(std::string_view text) {
  auto response = http::parse_response(text);
  if (!response || response->version != "HTTP/1.1") return bad("relay sent a malformed HTTP answer");
  if (response->status != 101) {
    auto shown = response->reason.empty() ? fmt::format("{}", response->status)
                                          : fmt::format("{} {}", response->status, response->reason);
    return bad(fmt::format("relay answered HTTP {}", shown.substr(0, 64)));
  }
  if (!upgrades_to_relay(response->fields)) return bad("relay switched to another protocol");
  return {};
}

std::string switching_protocols_response() {
  return fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", upgrade_token);
}

std::string health_response() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
}

std::string error_response(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     http::reason_phrase(status));
}

}  // namespace tavro::net::relay
