#include "core/dht_session.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

namespace tavro {
namespace {

using GetAnswer = Result<std::optional<std::vector<std::uint8_t>>>;
template <class T>
using Answers = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

// One caller waiting for a search's end. The channel holds one answer: the
// first of the search's end and the deadline wins.
struct GetWaiter {
  explicit GetWaiter(asio::any_io_executor executor) : answer(executor, 1) {}
  Answers<GetAnswer> answer;
  std::mutex lock;
  std::optional<std::vector<std::uint8_t>> newest;  // from a search still running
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
  auto waiter = std::make_shared<GetWaiter>(executor);
  dht_engine_get(*engine_, key.bytes, [waiter](std::optional<std::vector<std::uint8_t>> value, bool done) {
    std::lock_guard guard(waiter->lock);
    if (value) waiter->newest = std::move(value);
    if (done) waiter->answer.try_send(asio::error_code{}, GetAnswer(waiter->newest));
  });
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([waiter](asio::error_code ec) {
    if (ec) return;
    std::lock_guard guard(waiter->lock);
    // The newest answer so far is better than none from a search that
    // takes long in a large DHT.
    waiter->answer.try_send(asio::error_code{}, waiter->newest ? GetAnswer(waiter->newest)
                                                               : GetAnswer(fail("the DHT search did not end in time")));
  });
  auto answer = co_await waiter->answer.async_receive(asio::use_awaitable);
  timer.cancel();
  co_return answer;
}

asio::awaitable<Result<int>> DhtSession::put(asio::any_io_executor executor, PeerId key,
                                             std::vector<std::uint8_t> value, std::int64_t seq,
                                             std::array<std::uint8_t, 64> signature,
                                             std::chrono::milliseconds deadline) {
  auto answer = std::make_shared<Answers<Result<int>>>(executor, 1);
  dht_engine_put(*engine_, key.bytes, std::move(value), seq, signature, [answer](int stored_at) {
    answer->try_send(asio::error_code{},
                     stored_at > 0 ? Result<int>(stored_at) : Result<int>(fail("no DHT node took the address record")));
  });
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([answer](asio::error_code ec) {
    if (!ec) answer->try_send(asio::error_code{}, Result<int>(fail("the DHT did not store the record in time")));
  });
  auto stored = co_await answer->async_receive(asio::use_awaitable);
  timer.cancel();
  co_return stored;
}

int DhtSession::known_nodes() const { return dht_engine_nodes(*engine_); }

std::optional<std::uint16_t> DhtSession::port() const { return dht_engine_port(*engine_); }

}  // namespace tavro
