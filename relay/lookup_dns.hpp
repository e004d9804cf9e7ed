#pragma once

// The lookup service's authoritative DNS answers: a device's signed address
// record as TXT at "_tavro.<key>.<zone>" (core/lookup/record_dns_name.hpp). Pure:
// the caller owns the sockets, the rate limits and the store.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "endpoint/relay/protocol.hpp"
#include "relay/dns_cookie.hpp"

namespace tavro::relay {

enum class DnsTransport { udp, tcp };

// Resolvers may keep an answer this long; devices publish again every few
// hours, so a minute costs nothing and lets a moved device be found soon.
inline constexpr uint32_t record_dns_ttl = 60;
// The largest UDP answer we send even when a client's EDNS0 allows more: the
// size that crosses the internet unfragmented (DNS flag day 2020). Longer
// answers are truncated (TC) and fetched again over TCP.
inline constexpr uint16_t max_dns_udp_answer = 1232;
// The longest query we read; real ones are under 300 bytes.
inline constexpr size_t max_dns_query = 4096;

// Who asks, as far as the answer depends on it: the address the query came
// from, the server's cookie secret, and the time (Unix seconds).
struct DnsAsker {
  asio::ip::address address;
  CookieSecret secret{};
  uint64_t now = 0;
};

// The stored record for a key: none when there is none, an error when the
// store failed.
using FindRecord =
    std::function<std::expected<std::optional<std::vector<uint8_t>>, std::string>(const net::relay::Key&)>;

// The answer to `query` from the server authoritative for `zone` (lower case,
// no trailing dot):
// - TXT (or ANY) for a record name holding a record: the record's bytes in
//   character-strings of at most 255 bytes, AA set, TTL record_dns_ttl;
// - NXDOMAIN for a record name without a record or any other name in the
//   zone but the apex and "_tavro.<zone>" (NOERROR, no answer);
// - REFUSED outside the zone, for another class and for zone transfers;
// - FORMERR for a query that does not parse or asks other than one question;
//   NOTIMP for another opcode; BADVERS for EDNS above version 0;
// - SERVFAIL when `find` fails.
// A query with a COOKIE option gets one back: its client cookie and a fresh
// server cookie for `asker` (a malformed option is FORMERR).
// Over UDP an answer longer than 512 bytes (without EDNS0) or the client's
// EDNS0 size (at most max_dns_udp_answer) goes out with TC set and no
// records; and unless the query carries a server cookie this server made
// for the asker's address, so does one longer than the query itself (its
// cookie left out too when even that is longer): a forged source address
// receives no more than the forger sent, and a real client learns a cookie
// or asks again over TCP. None for input that gets no answer at all:
// shorter than a header, or itself a response.
std::optional<std::vector<uint8_t>> answer_dns_query(std::span<const uint8_t> query, std::string_view zone,
                                                     DnsTransport transport, const FindRecord& find,
                                                     const DnsAsker& asker);

// What a query over its source's rate gets now and then instead of nothing
// (a "slip", as response rate limiting calls it): the header with TC set and
// the question, never longer than the query, so a real client whose address
// an attacker forges is sent to TCP rather than left unanswered. None when
// the query's question cannot be read.
std::optional<std::vector<uint8_t>> slip_answer(std::span<const uint8_t> query);

}  // namespace tavro::relay
