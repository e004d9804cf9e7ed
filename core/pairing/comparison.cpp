#include "core/pairing/comparison.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "core/async/spawn.hpp"
#include "core/base/random.hpp"
#include "core/files/blake3_hash.hpp"
#include "core/pairing/pairing.hpp"
#include "core/peers/device_name.hpp"

namespace tavro {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* commitment_context = "tavro 2027-01-02 pairing comparison commitment";
constexpr const char* digits_context = "tavro 2027-01-02 pairing comparison digits";
constexpr std::size_t remembered_commitments = 256;

Digest derive(const char* context, std::initializer_list<std::span<const std::uint8_t>> parts) {
  auto hasher = Blake3Hasher::derive_key(context);
  for (auto part : parts) hasher.update(part);
  return hasher.finish();
}

bool same(const Commitment& a, const Commitment& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// The other device's next message on the stream, read by a task of its own
// so that waiting for the user meanwhile never cancels a read halfway.
using Incoming = asio::experimental::concurrent_channel<void(asio::error_code, Result<Request>)>;

asio::awaitable<void> read_next(std::shared_ptr<QuicStream> io, std::shared_ptr<Incoming> into) {
  auto request = co_await read_request(*io);
  into->try_send(asio::error_code{}, std::move(request));
}

// Waits for both answers, the user's and the other device's Confirm, until
// the deadline: whether both said yes, and who did not.
struct Verdict {
  bool here = false;
  bool there = false;
  bool timed_out = false;
};

asio::awaitable<Verdict> both_answers(asio::any_io_executor executor, std::shared_ptr<Comparisons::Answers> answers,
                                      std::shared_ptr<Incoming> incoming) {
  Verdict verdict;
  asio::steady_timer deadline(executor, comparison_confirm_deadline);
  bool have_here = false;
  bool have_there = false;
  while (!have_here || !have_there) {
    if (have_here && !verdict.here) break;  // no need to wait for the other side
    if (have_there && !verdict.there) break;
    if (!have_here && !have_there) {
      auto raced = co_await (answers->async_receive(asio::use_awaitable) ||
                             incoming->async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
      if (raced.index() == 0) {
        have_here = true;
        verdict.here = std::get<0>(raced);
      } else if (raced.index() == 1) {
        have_there = true;
        auto& got = std::get<1>(raced);
        auto* confirm = got ? std::get_if<Request::Confirm>(&got->value) : nullptr;
        verdict.there = confirm != nullptr && confirm->accepted;
      } else {
        verdict.timed_out = true;
        break;
      }
    } else if (!have_here) {
      auto raced = co_await (answers->async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        verdict.timed_out = true;
        break;
      }
      have_here = true;
      verdict.here = std::get<0>(raced);
    } else {
      auto raced = co_await (incoming->async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        verdict.timed_out = true;
        break;
      }
      have_there = true;
      auto& got = std::get<0>(raced);
      auto* confirm = got ? std::get_if<Request::Confirm>(&got->value) : nullptr;
      verdict.there = confirm != nullptr && confirm->accepted;
    }
  }
  co_return verdict;
}

void ended(Node& node, const PeerId& peer, bool paired, std::string message) {
  if (!paired) spdlog::warn("pairing by comparison failed: {} remote={}", message, peer.to_string());
  node.raise(CoreEvent{CoreEvent::ComparisonEnded{peer, paired, std::move(message)}});
}

// Holds the one comparison slot until the comparison ends.
struct Slot {
  std::shared_ptr<Comparisons> comparisons;
  std::shared_ptr<Comparisons::Answers> answers;
  ~Slot() {
    if (answers) comparisons->end(answers);
  }
};

Response refused() { return Response{Response::Rejected{ErrorCode::BadRequest}}; }

asio::awaitable<Result<void>> accept_comparison(std::shared_ptr<Node> node, std::shared_ptr<Comparisons> comparisons,
                                                PeerId remote, Request::Compare request,
                                                std::shared_ptr<QuicStream> io) {
  // No temporaries inside co_await: g++ 12 may destroy them twice.
  const Response refusal = refused();
  if (!comparisons->offering) {
    (void)co_await answer(*io, refusal);
    co_return fail("no comparison is offered");
  }
  Slot slot{comparisons, comparisons->begin(node->executor(), remote)};
  if (!slot.answers) {
    (void)co_await answer(*io, refusal);
    co_return fail("a comparison is running");
  }
  const DeviceInfo device = normalized(std::move(request.device));
  if (!comparisons->first_sight(request.commitment)) {
    ended(*node, remote, false, "a commitment was used again");
    (void)co_await answer(*io, refusal);
    co_return fail("a commitment was used again");
  }
  ComparisonNonce nonce{};
  random_bytes(nonce);
  Response committed{Response::Committed{comparison_commitment(node->id(), remote, nonce), node->device()}};
  if (auto written = co_await write_message(*io, committed); !written) co_return written;

  asio::steady_timer deadline(node->executor(), node->settings().answer_deadline);
  auto raced = co_await (read_request(*io) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail("comparison timed out");
  auto next = std::move(std::get<0>(raced));
  if (!next) co_return std::unexpected(next.error());
  auto* reveal = std::get_if<Request::Reveal>(&next->value);
  if (reveal == nullptr || !same(comparison_commitment(remote, node->id(), reveal->nonce), request.commitment)) {
    ended(*node, remote, false, "the other device's digits do not hold");
    (void)co_await answer(*io, refusal);
    co_return fail("the other device's digits do not hold");
  }
  Response revealed{Response::Revealed{nonce}};
  if (auto written = co_await write_message(*io, revealed); !written) co_return written;

  const std::string digits = comparison_digits(remote, node->id(), reveal->nonce, nonce);
  auto incoming = std::make_shared<Incoming>(node->executor(), 1);
  spawn_task(node->executor(), "read a comparison's answer", read_next(io, incoming));
  node->raise(CoreEvent{CoreEvent::ComparisonShown{remote, device, digits, false}});
  const Verdict verdict = co_await both_answers(node->executor(), slot.answers, incoming);
  if (!verdict.here || !verdict.there) {
    const std::string why = verdict.timed_out ? "pairing was not confirmed in time"
                            : !verdict.here   ? "pairing was not confirmed"
                                              : "pairing was not confirmed on " + device.name;
    ended(*node, remote, false, why);
    const Response declined{Response::Declined{}};
    (void)co_await answer(*io, declined);
    co_return Result<void>{};
  }
  NodeAddress addr = request.addr.id == remote ? std::move(request.addr) : NodeAddress{remote, {}};
  PairedPeer peer{remote, device, std::move(addr), unix_now()};
  if (auto saved = node->peers().upsert(peer); !saved) co_return std::unexpected(saved.error());
  const Response paired{Response::Paired{node->device()}};
  if (auto answered = co_await answer(*io, paired); !answered) co_return answered;
  ended(*node, remote, true, "");
  node->raise(CoreEvent{CoreEvent::PeerPaired{std::move(peer)}});
  co_return Result<void>{};
}

// Reads the responder's next answer within the node's answer deadline.
asio::awaitable<Result<Response>> next_answer(Node& node, QuicStream& io) {
  asio::steady_timer deadline(node.executor(), node.settings().answer_deadline);
  auto raced = co_await (read_response(io) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail("pairing timed out");
  co_return std::move(std::get<0>(raced));
}

}  // namespace

Commitment comparison_commitment(const PeerId& committer, const PeerId& other, const ComparisonNonce& nonce) {
  return derive(commitment_context, {committer.bytes, other.bytes, nonce});
}

std::string comparison_digits(const PeerId& initiator, const PeerId& responder, const ComparisonNonce& initiator_nonce,
                              const ComparisonNonce& responder_nonce) {
  const Digest d = derive(digits_context, {initiator.bytes, responder.bytes, initiator_nonce, responder_nonce});
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | d[static_cast<std::size_t>(i)];
  // 2^64 mod 10^6 is small against 2^64: the bias is far below 1e-12.
  return fmt::format("{:06}", value % 1'000'000);
}

std::shared_ptr<Comparisons::Answers> Comparisons::begin(const asio::any_io_executor& executor, const PeerId& peer) {
  std::lock_guard guard(lock);
  if (running) return nullptr;
  running = std::make_shared<Answers>(executor, 1);
  running_peer = peer;
  return running;
}

void Comparisons::end(const std::shared_ptr<Answers>& answers) {
  std::lock_guard guard(lock);
  if (running != answers) return;
  running.reset();
  running_peer.reset();
}

bool Comparisons::answer(const PeerId& peer, bool accepted) {
  std::lock_guard guard(lock);
  if (!running || running_peer != peer) return false;
  return running->try_send(asio::error_code{}, accepted);
}

bool Comparisons::first_sight(const Commitment& commitment) {
  std::lock_guard guard(lock);
  if (std::ranges::any_of(seen, [&](const Commitment& c) { return same(c, commitment); })) return false;
  seen.push_back(commitment);
  if (seen.size() > remembered_commitments) seen.pop_front();
  return true;
}

void install_comparison(const std::shared_ptr<Node>& node, std::shared_ptr<Comparisons> comparisons) {
  node->set_handler(CompareHandler(
      [comparisons](std::shared_ptr<Node> n, PeerId remote, Request::Compare request, std::shared_ptr<QuicStream> io) {
        return accept_comparison(std::move(n), comparisons, remote, std::move(request), std::move(io));
      }));
}

asio::awaitable<Result<PairedPeer>> pair_by_comparison(std::shared_ptr<Node> node,
                                                       std::shared_ptr<Comparisons> comparisons, NodeAddress target) {
  const PeerId other = target.id;
  if (other == node->id()) co_return fail("cannot pair a device with itself");
  Slot slot{comparisons, comparisons->begin(node->executor(), other)};
  if (!slot.answers) co_return fail("a comparison is running");

  auto connection = co_await node->endpoint().connect(to_net(target), std::string(tavro_alpn));
  if (!connection) co_return fail("could not reach the other device", from_net(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(from_net(stream.error()));
  QuicStream io{std::move(*stream)};

  ComparisonNonce nonce{};
  random_bytes(nonce);
  Request compare{Request::Compare{comparison_commitment(node->id(), other, nonce), node->device(), node->address()}};
  if (auto written = co_await write_message(io, compare); !written) co_return std::unexpected(written.error());
  auto first = co_await next_answer(*node, io);
  if (!first) co_return std::unexpected(first.error());
  if (std::holds_alternative<Response::Rejected>(first->value))
    co_return fail("the other device does not offer to pair by comparing digits now");
  auto* committed = std::get_if<Response::Committed>(&first->value);
  if (committed == nullptr) co_return fail("unexpected response " + debug_render(*first));
  const Commitment their_commitment = committed->commitment;
  const DeviceInfo device = normalized(committed->device);

  const Request reveal{Request::Reveal{nonce}};
  if (auto written = co_await write_message(io, reveal); !written) co_return std::unexpected(written.error());
  auto second = co_await next_answer(*node, io);
  if (!second) co_return std::unexpected(second.error());
  auto* revealed = std::get_if<Response::Revealed>(&second->value);
  if (revealed == nullptr) {
    ended(*node, other, false, "the other device refused the comparison");
    co_return fail("unexpected response " + debug_render(*second));
  }
  if (!same(comparison_commitment(other, node->id(), revealed->nonce), their_commitment)) {
    ended(*node, other, false, "the other device's digits do not hold");
    co_return fail("the other device's digits do not hold");
  }

  node->raise(CoreEvent{
      CoreEvent::ComparisonShown{other, device, comparison_digits(node->id(), other, nonce, revealed->nonce), true}});
  asio::steady_timer deadline(node->executor(), comparison_confirm_deadline);
  auto raced = co_await (slot.answers->async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
  const bool accepted = raced.index() == 0 && std::get<0>(raced);
  const Request confirm{Request::Confirm{accepted}};
  (void)co_await write_message(io, confirm);
  (void)co_await io.finish();
  if (!accepted) {
    const std::string why = raced.index() == 1 ? "pairing was not confirmed in time" : "pairing was not confirmed";
    ended(*node, other, false, why);
    co_return fail(why);
  }
  // The other user may take the rest of the confirmation time.
  asio::steady_timer last(node->executor(), comparison_confirm_deadline);
  auto final_raced = co_await (read_response(io) || last.async_wait(asio::use_awaitable));
  if (final_raced.index() == 1) {
    ended(*node, other, false, "pairing was not confirmed in time on " + device.name);
    co_return fail("pairing timed out");
  }
  auto final_answer = std::move(std::get<0>(final_raced));
  if (!final_answer) {
    ended(*node, other, false, final_answer.error().text());
    co_return std::unexpected(final_answer.error());
  }
  co_await await_answer_end(io, answer_end_limit);
  if (std::holds_alternative<Response::Declined>(final_answer->value)) {
    ended(*node, other, false, "pairing was not confirmed on " + device.name);
    co_return fail("pairing was not confirmed on " + device.name);
  }
  if (!std::holds_alternative<Response::Paired>(final_answer->value)) {
    ended(*node, other, false, "the other device refused the comparison");
    co_return fail("unexpected response " + debug_render(*final_answer));
  }
  PairedPeer peer{other, device, target, unix_now()};
  if (auto saved = node->peers().upsert(peer); !saved) co_return std::unexpected(saved.error());
  co_await node->cache_connection(peer.id, std::move(*connection));
  ended(*node, other, true, "");
  node->raise(CoreEvent{CoreEvent::PeerPaired{peer}});
  co_return peer;
}

}  // namespace tavro
