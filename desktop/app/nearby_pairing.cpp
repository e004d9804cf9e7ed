#include "desktop/app/nearby_pairing.hpp"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "core/async/spawn.hpp"
#include "core/peers/device_name.hpp"

namespace tavro {
namespace {

constexpr std::string_view offer_key = "pair=1";
constexpr std::string_view name_key = "name=";
constexpr std::string_view kind_key = "kind=";
// A TXT string holds 255 bytes; the name's share, cut at a character.
constexpr std::size_t max_announced_name_bytes = 200;

std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::vector<std::string> comparison_offer_text(const DeviceInfo& device) {
  return {std::string(offer_key), std::string(name_key) + cut_utf8(device.name, max_announced_name_bytes),
          std::string(kind_key) + std::string(device_kind_json(device.kind))};
}

std::optional<NearbyDevice> nearby_device_of(const net::Announcement& announcement) {
  if (std::ranges::find(announcement.text, offer_key) == announcement.text.end()) return std::nullopt;
  DeviceInfo device{"", DeviceKind::Other};
  for (const auto& entry : announcement.text) {
    if (entry.starts_with(name_key)) device.name = entry.substr(name_key.size());
    if (entry.starts_with(kind_key))
      device.kind = device_kind_from_json(std::string_view(entry).substr(kind_key.size())).value_or(DeviceKind::Other);
  }
  PeerId id;
  id.bytes = announcement.id;
  return NearbyDevice{id, normalized(std::move(device))};
}

void offer_comparison(const std::shared_ptr<App>& app, bool open) {
  const auto generation = ++app->offer_generation;
  app->comparisons->offering = open;
  app->node().endpoint().set_announced_text(open ? comparison_offer_text(app->node().device())
                                                 : std::vector<std::string>{});
  if (!open) return;
  // While the offer is open the page hears of nearby computers as they come
  // and go (each second at most); an offer nobody closes (a window that
  // went away) ends by itself.
  auto watch = [](std::weak_ptr<App> weak, std::uint64_t generation) -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + comparison_offer_limit;
    nlohmann::ordered_json told;
    for (;;) {
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
      co_await tick.async_wait(asio::use_awaitable);
      auto app = weak.lock();
      if (!app || app->offer_generation != generation || app->node().is_closing()) co_return;
      if (std::chrono::steady_clock::now() >= until) {
        offer_comparison(app, false);
        co_return;
      }
      auto now = nearby_json(*app);
      if (now != told) app->emit({{"type", "nearby"}, {"devices", now}});
      told = std::move(now);
    }
  };
  spawn_task(app->node().executor(), "watch a comparison offer", watch(app, generation));
}

nlohmann::ordered_json nearby_json(const App& app) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& announcement : app.node().endpoint().announcements()) {
    auto nearby = nearby_device_of(announcement);
    if (!nearby) continue;
    list.push_back({{"id", nearby->id.to_string()},
                    {"name", nearby->device.name},
                    {"kind", std::string(device_kind_json(nearby->device.kind))}});
  }
  return list;
}

asio::awaitable<Result<PairedPeer>> pair_nearby(std::shared_ptr<App> app, std::string peer_text) {
  auto peer = parse_peer_id(peer_text);
  if (!peer) co_return fail("Unknown device");
  // Offered only to a device that announced that it takes one up.
  bool offered = false;
  for (const auto& announcement : app->node().endpoint().announcements())
    if (announcement.id == peer->bytes && nearby_device_of(announcement)) offered = true;
  if (!offered) co_return fail("that device does not offer to pair now");
  // Its addresses come from local discovery, which the endpoint tries for
  // the id.
  co_return co_await pair_by_comparison(app->state->node, app->comparisons, NodeAddress{*peer, {}});
}

}  // namespace tavro
