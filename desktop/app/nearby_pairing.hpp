#pragma once

// Pairing a nearby computer by picking it and comparing six digits
// (core/pairing/comparison.hpp), as the program offers it: while its
// pairing view is open (or `tavro-cli code` runs) it says so in its
// local-discovery announcement, with its name and kind, and takes up
// comparisons; other devices list such devices and offer a comparison only
// to them. This is this program's own design beside the pairing code.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pairing/comparison.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

// An offer left open ends by itself after this long, as a pairing code
// does.
inline constexpr std::chrono::minutes comparison_offer_limit{10};

// The announcement strings of a device that offers a comparison.
std::vector<std::string> comparison_offer_text(const DeviceInfo& device);

struct NearbyDevice {
  PeerId id;
  DeviceInfo device;
};
// The devices that announce an offer, from their announcement strings (a
// name cut to fit, an unknown kind as Other); none for any other.
std::optional<NearbyDevice> nearby_device_of(const net::Announcement& announcement);

// Opens or closes this device's offer (and its announcement).
void offer_comparison(const std::shared_ptr<App>& app, bool open);
// [{id, name, kind}] of the devices that offer a comparison now.
nlohmann::ordered_json nearby_json(const App& app);
// Pairs with the nearby device `peer_text` (64 hex digits) by comparison.
// Fails with "Unknown device" for text that is not an id, "that device does
// not offer to pair now" for one that did not announce an offer, or
// pair_by_comparison's errors.
asio::awaitable<Result<PairedPeer>> pair_nearby(std::shared_ptr<App> app, std::string peer_text);

}  // namespace tavro
