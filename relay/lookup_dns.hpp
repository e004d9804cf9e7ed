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

#include "endpoint/relay/protocol.hpp"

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
// Over UDP an answer longer than 512 bytes (without EDNS0) or the client's
// EDNS0 size (at most max_dns_udp_answer) goes out with TC set and no
// records. None for input that gets no answer at all: shorter than a header,
// or itself a response.
std::optional<std::vector<uint8_t>> answer_dns_query(std::span<const uint8_t> query, std::string_view zone,
                                                     DnsTransport transport, const FindRecord& find);

}  // namespace tavro::relay
