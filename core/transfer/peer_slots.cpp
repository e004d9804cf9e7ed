#include "core/transfer/peer_slots.hpp"

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace tavro {

namespace {

// Completes once the caller holds a slot, always through post on the
// waiter's own executor, never inside the releaser's call.
template <class CompletionToken>
auto async_take(PeerSlots& slots, const PeerId& peer, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void()>(
      [&slots, peer](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto resume = [handler = std::move(handler), work]() mutable { asio::post(work, std::move(handler)); };
        std::unique_lock guard(slots.mutex);
        auto& entry = slots.peers[peer];
        if (entry.used >= slots.per_peer) {
          entry.waiting.push_back(std::move(resume));
          return;
        }
        ++entry.used;
        guard.unlock();
        resume();
      },
      token);
}

}  // namespace

PeerSlot::~PeerSlot() {
  if (!slots) return;
  std::move_only_function<void()> next;
  {
    std::lock_guard guard(slots->mutex);
    auto entry = slots->peers.find(peer);
    if (!entry->second.waiting.empty()) {
      // The slot passes straight to the waiter.
      next = std::move(entry->second.waiting.front());
      entry->second.waiting.pop_front();
    } else if (--entry->second.used == 0) {
      slots->peers.erase(entry);
    }
  }
  if (next) next();
}

asio::awaitable<PeerSlot> take_peer_slot(std::shared_ptr<PeerSlots> slots, PeerId peer) {
  co_await async_take(*slots, peer, asio::use_awaitable);
  co_return PeerSlot(std::move(slots), peer);
}

}  // namespace tavro
