#include "core/dht/session.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

namespace tavro {
namespace {

using GetAnswer = Result<std::optional<std::vector<std::uint8_t>>>;
template <class T>
using Answers = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

// Where libtorrent's thread and the deadline hand one caller its answer.
// The channel lives in the caller's coroutine frame, never in a callback:
// libtorrent may drop its last copy of a callback after the caller's
// io_context is gone, and a channel must not outlive its io_context. The
// first answer wins; one that comes after the caller left is dropped.
template <class T>
struct Mailbox {
  std::mutex lock;
  Answers<T>* channel = nullptr;
  std::optional<std::vector<std::uint8_t>> newest;  // from a search still running

  // Called with `lock` held.
  void send(T answer) {
    if (channel) channel->try_send(asio::error_code{}, std::move(answer));
  }
};

// Opens the mailbox on the caller's channel and closes it when the caller's
// frame ends, whether it ended by an answer or by its io_context going.
template <class T>
struct OpenMailbox {
  OpenMailbox(std::shared_ptr<Mailbox<T>> box, Answers<T>& channel) : box(std::move(box)) {
    std::lock_guard guard(this->box->lock);
    this->box->channel = &channel;
  }
  ~OpenMailbox() {
    std::lock_guard guard(box->lock);
    box->channel = nullptr;
  }
  OpenMailbox(const OpenMailbox&) = delete;
  OpenMailbox& operator=(const OpenMailbox&) = delete;
  std::shared_ptr<Mailbox<T>> box;
};

}  // namespace

Result<std::shared_ptr<DhtSession>> DhtSession::start(const DhtOptions& options) {
  auto engine = start_dht_engine(options);
  if (!engine) return std::unexpected(engine.error());
  return std::make_shared<DhtSession>(std::move(*engine));
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> DhtSession::get(asio::any_io_executor executor,
                                                                                  PeerId key,
                                                                                  std::chrono::milliseconds deadline) {
  Answers<GetAnswer> channel(executor, 1);
  auto waiter = std::make_shared<Mailbox<GetAnswer>>();
  OpenMailbox open(waiter, channel);
  dht_engine_get(*engine_, key.bytes, [waiter](std::optional<std::vector<std::uint8_t>> value, bool done) {
    std::lock_guard guard(waiter->lock);
    if (value) waiter->newest = std::move(value);
    if (done) waiter->send(GetAnswer(waiter->newest));
  });
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([waiter](asio::error_code ec) {
    if (ec) return;
    std::lock_guard guard(waiter->lock);
    // The newest answer so far is better than none from a search that
    // takes long in a large DHT.
    waiter->send(waiter->newest ? GetAnswer(waiter->newest) : GetAnswer(fail("the DHT search did not end in time")));
  });
  auto answer = co_await channel.async_receive(asio::use_awaitable);
  timer.cancel();
  co_return answer;
}

asio::awaitable<Result<int>> DhtSession::put(asio::any_io_executor executor, PeerId key,
                                             std::vector<std::uint8_t> value, std::int64_t seq,
                                             std::array<std::uint8_t, 64> signature,
                                             std::chrono::milliseconds deadline) {
  Answers<Result<int>> channel(executor, 1);
  auto answer = std::make_shared<Mailbox<Result<int>>>();
  OpenMailbox open(answer, channel);
  dht_engine_put(*engine_, key.bytes, std::move(value), seq, signature, [answer](int stored_at) {
    std::lock_guard guard(answer->lock);
    answer->send(stored_at > 0 ? Result<int>(stored_at) : Result<int>(fail("no DHT node took the address record")));
  });
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([answer](asio::error_code ec) {
    if (ec) return;
    std::lock_guard guard(answer->lock);
    answer->send(Result<int>(fail("the DHT did not store the record in time")));
  });
  auto stored = co_await channel.async_receive(asio::use_awaitable);
  timer.cancel();
  co_return stored;
}

int DhtSession::known_nodes() const { return dht_engine_nodes(*engine_); }

std::optional<std::uint16_t> DhtSession::port() const { return dht_engine_port(*engine_); }

}  // namespace tavro
