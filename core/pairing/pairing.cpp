#include "core/pairing/pairing.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/peers/device_name.hpp"
#include "core/base/random.hpp"

namespace tavro {

using namespace asio::experimental::awaitable_operators;

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {

// Gives the home relay a moment, so the code can name it: a device behind
// a NAT is reachable only through it. Never fails; a code made without it
// lists the addresses known so far.
asio::awaitable<void> wait_for_relay(const std::shared_ptr<Node>& node) {
  if (node->settings().relays.empty()) co_return;
  constexpr std::chrono::milliseconds poll_interval{50};
  auto end = std::chrono::steady_clock::now() + node->settings().relay_wait;
  asio::steady_timer timer(node->executor());
  while (!node->endpoint().relay_connected() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Serves a Pair request that arrived from `remote`.
asio::awaitable<Result<void>> accept_pairing(std::shared_ptr<Node> node, std::shared_ptr<PendingSecrets> pending,
                                             PeerId remote, Request::Pair request, std::shared_ptr<QuicStream> io) {
  if (!pending->take(request.secret, node->settings().clock())) {
    spdlog::warn("pairing attempt with invalid secret remote={}", remote.to_string());
    node->raise(CoreEvent{CoreEvent::RequestRefused{remote, ErrorCode::InvalidPairingSecret}});
    Response refusal{Response::Rejected{ErrorCode::InvalidPairingSecret}};
    co_return co_await answer(*io, refusal);
  }
  // An address that names another device than the one connected is not
  // trusted: the peer is stored by the identity it proved, reachable later
  // only through discovery.
  NodeAddress addr = request.addr.id == remote ? std::move(request.addr) : NodeAddress{remote, {}};
  PairedPeer peer{remote, normalized(std::move(request.device)), std::move(addr), unix_now()};
  if (auto saved = node->peers().upsert(peer); !saved) co_return std::unexpected(saved.error());
  Response paired{Response::Paired{node->device()}};
  if (auto answered = co_await answer(*io, paired); !answered) co_return answered;
  node->raise(CoreEvent{CoreEvent::PeerPaired{std::move(peer)}});
  co_return Result<void>{};
}

}  // namespace

std::shared_ptr<PendingSecrets> install_pairing(const std::shared_ptr<Node>& node) {
  auto pending = std::make_shared<PendingSecrets>();
  node->set_handler(PairHandler(
      [pending](std::shared_ptr<Node> n, PeerId remote, Request::Pair request, std::shared_ptr<QuicStream> io) {
        return accept_pairing(std::move(n), pending, remote, std::move(request), std::move(io));
      }));
  return pending;
}

asio::awaitable<Result<PairingCode>> make_code(std::shared_ptr<Node> node, std::shared_ptr<PendingSecrets> pending) {
  co_await wait_for_relay(node);
  PairingTicket ticket;
  random_bytes(ticket.secret);
  pending->add(ticket.secret, node->settings().clock());
  ticket.addr = node->address();
  ticket.device = node->device();
  PairingCode made;
  made.code = pairing_code_text(ticket);
  auto svg = pairing_code_svg(made.code);
  if (!svg) co_return std::unexpected(svg.error());
  made.svg = std::move(*svg);
  co_return made;
}

asio::awaitable<Result<PairedPeer>> pair(std::shared_ptr<Node> node, std::string code) {
  auto ticket = parse_code(code);
  if (!ticket) co_return std::unexpected(ticket.error());
  if (ticket->addr.id == node->id()) co_return fail("cannot pair a device with itself");

  net::NodeAddress target = to_net(ticket->addr);
  std::string alpn(tavro_alpn);
  auto connection = co_await node->endpoint().connect(std::move(target), std::move(alpn));
  if (!connection) co_return fail("could not reach the other device", from_net(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(from_net(stream.error()));
  QuicStream io{std::move(*stream)};
  Request request{Request::Pair{ticket->secret, node->device(), node->address()}};
  if (auto written = co_await write_message(io, request); !written) co_return std::unexpected(written.error());
  // The other device may answer and drop its end before our close goes out;
  // its answer is what counts.
  (void)co_await io.finish();

  asio::steady_timer deadline(node->executor(), node->settings().answer_deadline);
  auto raced = co_await (read_response(io) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail("pairing timed out");
  Result<Response> response = std::move(std::get<0>(raced));
  if (!response) co_return std::unexpected(response.error());
  co_await await_answer_end(io, answer_end_limit);
  if (auto* rejected = std::get_if<Response::Rejected>(&response->value)) co_return fail(rejected->reason);
  auto* paired = std::get_if<Response::Paired>(&response->value);
  if (paired == nullptr) co_return fail("unexpected response " + debug_render(*response));

  PairedPeer peer{ticket->addr.id, normalized(paired->device), ticket->addr, unix_now()};
  if (auto saved = node->peers().upsert(peer); !saved) co_return std::unexpected(saved.error());
  co_await node->cache_connection(peer.id, std::move(*connection));
  node->raise(CoreEvent{CoreEvent::PeerPaired{peer}});
  co_return peer;
}

asio::awaitable<Result<void>> unpair(std::shared_ptr<Node> node, PeerId peer) {
  co_await node->drop_connection(peer, 0, "unpaired");
  co_return node->peers().remove(peer);
}

}  // namespace tavro
