#include "desktop/app/quiet_socket.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {
namespace {

std::uint16_t listening_port(const Node& node) {
  for (const auto& transport : node.address().addrs)
    if (const auto* ip = std::get_if<TransportAddress::Ip>(&transport.value)) return ip->addr.port;
  return 0;
}

asio::awaitable<void> watch(std::shared_ptr<App> app, std::chrono::seconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  Node& node = app->node();
  if (auto warning = quiet_socket_warning(node.endpoint().socket_datagrams_received(), node.peers().list().size(),
                                          listening_port(node), after))
    spdlog::warn("{}", *warning);
}

}  // namespace

std::optional<std::string> quiet_socket_warning(std::uint64_t datagrams, std::size_t paired, std::uint16_t port,
                                                std::chrono::seconds waited) {
  if (datagrams > 0 || paired == 0) return std::nullopt;
  return fmt::format(
      "nothing has arrived on UDP port {} in {} s although {} device{} paired: if {} on, a firewall may be dropping "
      "the traffic (on Windows: a \"Block\" answer when Tavro first started, or a network marked Public). Allow "
      "Tavro through the firewall for private networks, or give it a fixed port (TAVRO_PORT, or the \"port\" file in "
      "its data folder) and allow that UDP port",
      port, waited.count(), paired, paired == 1 ? " is" : "s are", paired == 1 ? "it is" : "they are");
}

void spawn_quiet_socket_watch(std::shared_ptr<App> app, std::chrono::seconds after) {
  auto executor = app->node().executor();
  spawn_task(executor, "quiet socket watch", watch(std::move(app), after));
}

}  // namespace tavro
