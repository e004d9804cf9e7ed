#pragma once

// The DHT as a lookup source and as a place to publish this device's
// record (core/lookup/dht_item.hpp says how a record is stored there).

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_publisher.hpp"
#include "core/dht/session.hpp"

namespace tavro {

// DHT nodes drop items after about two hours (BEP 44); published again well
// before.
inline constexpr std::chrono::minutes dht_refresh_interval{60};
// Finding where to store takes a search through the DHT first.
inline constexpr std::chrono::seconds dht_publish_deadline{60};

// Named "dht"; answers the item's value for the caller to check.
LookupSource dht_lookup_source(std::shared_ptr<DhtSession> dht, asio::any_io_executor executor,
                               std::chrono::milliseconds deadline);

// Publishes as a BEP 44 item signed with the device key. It fails for a
// record too large for an item; it never answers not_newer (the DHT does
// not say why a node refused).
PublishTarget dht_publish_target(std::shared_ptr<DhtSession> dht, asio::any_io_executor executor,
                                 std::chrono::milliseconds lookup_deadline);

}  // namespace tavro
