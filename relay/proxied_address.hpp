#pragma once

// The client address a trusted TLS-terminating proxy passes on: a PROXY
// protocol version 2 header before the stream, or the last entry of the
// request's X-Forwarded-For (the one the proxy itself added). Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "endpoint/https/http_head.hpp"

namespace tavro::relay {

// The twelve bytes every PROXY v2 header starts with.
inline constexpr std::array<uint8_t, 12> proxy_v2_signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Longer headers (addresses and TLVs) are refused.
inline constexpr size_t max_proxy_header = 512;

struct ProxyHeader {
  size_t length = 0;                        // bytes of the stream it took
  std::optional<asio::ip::address> source;  // none for LOCAL or an unspecified family
};

// Whether `start` (what has come so far, at least one byte) could begin a
// PROXY v2 header.
bool may_be_proxy_header(std::span<const uint8_t> start);
// The header at the start of `bytes`: none while more bytes are needed;
// fails, saying why, on a wrong signature or version, an unknown command, a
// length past max_proxy_header or an address block too short for its family.
std::expected<std::optional<ProxyHeader>, std::string> parse_proxy_header(std::span<const uint8_t> bytes);

// The last address in the request's last X-Forwarded-For field; none when
// there is none or it is not a bare IP address.
std::optional<asio::ip::address> forwarded_for(const net::http::Fields& fields);

}  // namespace tavro::relay
