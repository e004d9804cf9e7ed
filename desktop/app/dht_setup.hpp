#pragma once

// Joins the Mainline DHT when the settings ask for it and the build has it
// (libtorrent; not in the Windows build yet): the DHT becomes one more
// lookup source and place to publish in `config`. What cannot be set up is
// logged; the device starts without it.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <optional>

#include "core/node/node.hpp"
#include "desktop/app/dht_settings.hpp"

namespace tavro {

void add_dht(NodeConfig& config, asio::any_io_executor executor, const DhtSettings& settings,
             const std::optional<asio::ip::address>& bind_address);

}  // namespace tavro
