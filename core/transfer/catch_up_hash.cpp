#include "core/transfer/catch_up_hash.hpp"

#include <asio/use_awaitable.hpp>

#include <vector>

namespace tavro {

namespace {

// The thread's work: hashes from the start of its own descriptor up to what
// the transfer has reached, again and again, until nothing is left to catch
// up. Only it touches the hasher until it says it has caught up.
std::optional<Error> catch_up(CatchUpHash& hash, const OpenForHashing& open) {
  auto file = open();
  if (!file) return file.error();
  std::vector<std::uint8_t> buffer(transfer_chunk_size);
  std::span<std::uint8_t> room(buffer);
  std::uint64_t hashed = 0;
  for (;;) {
    std::uint64_t target = 0;
    {
      std::lock_guard guard(hash.lock);
      if (hashed == hash.reached) {
        hash.caught_up = true;
        return std::nullopt;
      }
      target = hash.reached;
    }
    while (hashed < target) {
      // Nobody will ask for the digest of a transfer that has ended.
      if (hash.stop) return fail("stopped").error();
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(target - hashed, room.size()));
      auto n = read_some(*file, room.first(want));
      if (!n) return n.error();
      if (*n == 0) return fail("early eof").error();
      hash.hasher.update(room.first(*n));
      hashed += *n;
    }
  }
}

}  // namespace

std::shared_ptr<CatchUpHash> start_catch_up_hash(asio::any_io_executor ex, OpenForHashing open, std::uint64_t held) {
  if (held == 0) return caught_up_hash(std::move(ex), Blake3Hasher::plain());
  auto hash = std::make_shared<CatchUpHash>(std::move(ex));
  hash->reached = held;
  // A thread of its own rather than a blocking worker: it runs as long as
  // the transfer, and the workers' few threads carry the transfers' reads
  // and writes.
  // The file is closed before the transfer hears of the end, so that it may
  // remove or rename it at once.
  // It holds no share of the state: the state's end waits for it.
  hash->thread = std::thread([state = hash.get(), open = std::move(open)] {
    auto failure = catch_up(*state, open);
    {
      std::lock_guard guard(state->lock);
      state->failure = std::move(failure);
    }
    state->finished.try_send(asio::error_code{}, true);
  });
  return hash;
}

std::shared_ptr<CatchUpHash> caught_up_hash(asio::any_io_executor ex, Blake3Hasher hasher) {
  auto hash = std::make_shared<CatchUpHash>(std::move(ex));
  hash->hasher = hasher;
  hash->caught_up = true;
  hash->finished.try_send(asio::error_code{}, true);
  return hash;
}

void feed_catch_up_hash(CatchUpHash& hash, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard guard(hash.lock);
    if (!hash.caught_up) {
      hash.reached += bytes.size();
      return;
    }
  }
  hash.hasher.update(bytes);
}

asio::awaitable<Result<Blake3Hasher>> finish_catch_up_hash(CatchUpHash& hash) {
  (void)co_await hash.finished.async_receive(asio::use_awaitable);
  std::lock_guard guard(hash.lock);
  if (hash.failure) co_return std::unexpected(*hash.failure);
  co_return hash.hasher;
}

}  // namespace tavro
