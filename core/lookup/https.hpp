#pragma once

// A lookup service over HTTPS: "PUT /lookup/<key>" stores this device's
// record, "GET /lookup/<key>" fetches another's (the key as 64 lower-case
// hex digits). The service closes the connection after each answer.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_publisher.hpp"
#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"
#include "endpoint/https/exchange.hpp"
#include "endpoint/relay_url.hpp"

namespace tavro {

// The whole request, head and body.
std::string lookup_put_request(const net::RelayUrl& service, const PeerId& key, std::span<const std::uint8_t> record);
std::string lookup_get_request(const net::RelayUrl& service, const PeerId& key);

// Stores `record` under `key`. Answers not_newer when the service holds a
// record with a sequence number at least as large; fails with
// "<url>: <why>" when the service cannot be reached or refuses the record.
asio::awaitable<Result<PublishAnswer>> publish_record(std::shared_ptr<net::HttpsClient> https,
                                                      net::RelayUrl service, PeerId key, std::vector<std::uint8_t> record,
                                                      std::chrono::milliseconds deadline);

// The record stored under `key`, none when there is none (404).
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> fetch_record(std::shared_ptr<net::HttpsClient> https,
                                                                              net::RelayUrl service, PeerId key,
                                                                              std::chrono::milliseconds deadline);

// fetch_record as a lookup source; it keeps `https` alive.
LookupSource https_lookup_source(std::shared_ptr<net::HttpsClient> https, net::RelayUrl service,
                                 std::chrono::milliseconds deadline);

// publish_record and fetch_record as a place to publish to; it keeps
// `https` alive.
PublishTarget https_publish_target(std::shared_ptr<net::HttpsClient> https, net::RelayUrl service,
                                   std::chrono::milliseconds deadline);

}  // namespace tavro
