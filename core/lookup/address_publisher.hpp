#pragma once

// Keeps this device's address record current at one place (a lookup
// service, the DHT):
// published at start, again whenever the publishable addresses change, and
// refreshed well before a record expires. Failures are logged and retried
// with a growing delay; they never stop the device.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <string>

#include "core/lookup/address_lookup.hpp"
#include "core/protocol/protocol.hpp"
#include "core/lookup/record_signer.hpp"

namespace tavro {

struct PublishState {
  using Clock = std::chrono::steady_clock;
  std::optional<std::vector<TransportAddress>> published;  // what the service holds from us
  Clock::time_point published_at{};
  Clock::time_point last_attempt{};
  std::optional<std::vector<TransportAddress>> attempted;  // what the last attempt tried to publish
  unsigned failures = 0;  // attempts in a row that did not store the current addresses
  std::uint64_t last_sequence = 0;
};

inline constexpr std::chrono::milliseconds publish_first_retry{1'000};
inline constexpr std::chrono::milliseconds publish_longest_retry{std::chrono::minutes{5}};

// How long to wait before publishing `current`: zero for now, none when
// there is nothing worth publishing (no relay and no publishable direct
// address: an empty record would only hide a better one).
// A record still held is published again after `refresh`.
std::optional<std::chrono::milliseconds> publish_wait(const PublishState& state,
                                                      const std::vector<TransportAddress>& current,
                                                      PublishState::Clock::time_point now,
                                                      std::chrono::milliseconds refresh = record_refresh_interval);

enum class PublishAnswer { stored, not_newer };

// One place this device's record is published to.
struct PublishTarget {
  std::string name;  // for log lines
  // Stores `record` (signed, sequence number `seq`) for `key`; `signer`
  // for a place that needs more signed. Answers not_newer when the place
  // holds a record with a sequence number at least as large.
  std::function<asio::awaitable<Result<PublishAnswer>>(PeerId key, std::vector<std::uint8_t> record,
                                                       std::uint64_t seq, std::shared_ptr<const RecordSigner> signer)>
      publish;
  // The record the place holds, to count on from after not_newer.
  std::function<asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>>(PeerId key)> fetch;
  // How long the place keeps a record: it is published again before.
  std::chrono::milliseconds refresh = record_refresh_interval;
};

struct PublisherSettings {
  bool include_private = false;  // publish direct addresses that are not public too
  // How often the device's address is looked at for changes.
  std::chrono::milliseconds poll_interval{1'000};
};

// Runs until `current_address` answers none (the node is gone or closing).
asio::awaitable<void> publish_addresses(asio::any_io_executor executor, PublishTarget target,
                                        std::shared_ptr<const RecordSigner> signer,
                                        std::function<std::optional<NodeAddress>()> current_address,
                                        PublisherSettings settings);

}  // namespace tavro
