#include "endpoint/relay/protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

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

Parsed<std::vector<uint8_t>> encode_addressed(FrameType type, const Key& key, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return bad("empty datagram");
  if (datagram.size() > max_datagram) return bad(fmt::format("datagram too large ({} bytes)", datagram.size()));
  std::vector<uint8_t> frame(frame_header_size + 32 + datagram.size());
  uint32_t length = static_cast<uint32_t>(32 + datagram.size());
  frame[0] = static_cast<uint8_t>(type);
  frame[1] = static_cast<uint8_t>(length >> 24);
  frame[2] = static_cast<uint8_t>(length >> 16);
  frame[3] = static_cast<uint8_t>(length >> 8);
  frame[4] = static_cast<uint8_t>(length);
  std::copy(key.begin(), key.end(), frame.begin() + frame_header_size);
  std::copy(datagram.begin(), datagram.end(), frame.begin() + frame_header_size + 32);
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

// True when the comma-separated header value lists `token`.
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

struct Head {
  std::string_view start_line;
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

bool is_field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_field_value_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Splits a head into its start line and fields; none when it is not a
// well-formed HTTP/1.1 head (bare line feeds, folded lines, bad names or
// control characters).
std::optional<Head> split_head(std::string_view head) {
  if (head.size() > max_http_head || !head.ends_with("\r\n\r\n")) return std::nullopt;
  head.remove_suffix(2);  // keep one "\r\n" after the last line
  Head result;
  bool first = true;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return std::nullopt;
    if (first) {
      result.start_line = line;
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_field_name_char)) return std::nullopt;
    auto value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), is_field_value_char)) return std::nullopt;
    result.fields.emplace_back(name, trim(value));
  }
  if (first || result.start_line.empty()) return std::nullopt;
  return result;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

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
    payload_.assign(length, 0);
    payload_filled_ = 0;
  }
  size_t take = std::min(payload_.size() - payload_filled_, input.size());
  std::copy_n(input.begin(), take, payload_.begin() + static_cast<std::ptrdiff_t>(payload_filled_));
  payload_filled_ += take;
  input = input.subspan(take);
  if (payload_filled_ < payload_.size()) return std::optional<Frame>{};
  Frame frame{header_[0], std::move(payload_)};
  payload_ = {};
  header_filled_ = 0;
  payload_filled_ = 0;
  return std::optional<Frame>(std::move(frame));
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

Parsed<std::vector<uint8_t>> encode_recv(const Key& source, std::span<const uint8_t> datagram) {
  return encode_addressed(FrameType::recv, source, datagram);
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

std::optional<size_t> find_head_end(std::string_view buffered) {
  auto at = buffered.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::string upgrade_request(std::string_view host_header) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", relay_path,
                     host_header, upgrade_token);
}

std::expected<RequestTarget, int> parse_upgrade_request(std::string_view text) {
  auto head = split_head(text);
  if (!head) return std::unexpected(400);
  // "GET <target> HTTP/1.x", single spaces.
  auto line = head->start_line;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::unexpected(400);
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(400);
  if (method != "GET" || target.empty() || target.front() != '/') return std::unexpected(400);
  // HTTP/1.1 requires exactly one Host field.
  auto hosts = std::count_if(head->fields.begin(), head->fields.end(),
                             [](const auto& f) { return iequals(f.first, "host"); });
  if (version == "HTTP/1.1" && hosts != 1) return std::unexpected(400);
  if (hosts > 1) return std::unexpected(400);
  if (target == health_path) return RequestTarget::health;
  if (target != relay_path) return std::unexpected(404);
  auto upgrade = head->field("upgrade");
  auto connection = head->field("connection");
  if (version != "HTTP/1.1" || !upgrade || !iequals(*upgrade, upgrade_token) || !connection ||
      !lists_token(*connection, "upgrade")) {
    return std::unexpected(426);
  }
  return RequestTarget::relay;
}

Parsed<void> parse_upgrade_response(std::string_view text) {
  auto head = split_head(text);
  if (!head) return bad("relay sent a malformed HTTP answer");
  auto line = head->start_line;
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 12) return bad("relay sent a malformed HTTP answer");
  auto status = line.substr(9, 3);
  if (!std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("relay sent a malformed HTTP answer");
  }
  if (status != "101") {
    std::string shown(line.substr(9, 64));
    return bad(fmt::format("relay answered HTTP {}", shown));
  }
  auto upgrade = head->field("upgrade");
  auto connection = head->field("connection");
  if (!upgrade || !iequals(*upgrade, upgrade_token) || !connection || !lists_token(*connection, "upgrade")) {
    return bad("relay switched to another protocol");
  }
  return {};
}

std::string switching_protocols_response() {
  return fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", upgrade_token);
}

std::string health_response() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
}

std::string error_response(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason_phrase(status));
}

}  // namespace tavro::net::relay
