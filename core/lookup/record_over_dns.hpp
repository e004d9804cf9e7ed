#pragma once

// Finding a device's address record through plain DNS: the TXT record at
// its name under a lookup zone (core/lookup/record_dns_name.hpp), asked of one DNS
// server, which may be the lookup service itself or any resolver.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"
#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_record.hpp"
#include "core/lookup/dns_lookup_url.hpp"
#include "core/protocol/protocol.hpp"
#include "endpoint/dns/cookies.hpp"

namespace tavro {

inline constexpr std::chrono::seconds dns_lookup_timeout{5};

// The newest record signed by `peer` at "_tavro.<peer>.<zone>", asked of
// `server`; none when the name does not exist or holds no TXT record. Each
// TXT record is checked with verify_record against `peer`. Fails when
// `zone` is not a zone name, when the server cannot be asked or answers
// with an error or nothing in time (the text says which), or when every TXT
// record there is refused (forged, stale, oversize, malformed: the text
// gives the reason for the first).
// With `cookies`, the server's DNS cookie is kept there for the next query.
asio::awaitable<Result<std::optional<AddressRecord>>> lookup_record_over_dns(
    asio::any_io_executor executor, SocketAddress server, std::string zone, PeerId peer,
    std::chrono::milliseconds timeout = dns_lookup_timeout, std::shared_ptr<net::dns::CookieJar> cookies = {});

// lookup_record_over_dns as a lookup source: it answers the bytes of the
// newest record that checks out, and fails as lookup_record_over_dns does.
// It keeps the server's DNS cookie from one lookup to the next, so a server
// that checks cookies answers over UDP instead of sending it to TCP.
LookupSource dns_lookup_source(asio::any_io_executor executor, DnsLookupServer server,
                               std::chrono::milliseconds timeout = dns_lookup_timeout);

}  // namespace tavro
