#pragma once

// The digest of a resumed transfer's whole file, built without holding the
// transfer up: a thread of its own reads and hashes the part both sides
// already hold while the rest moves, and then whatever the transfer went
// through meanwhile, read back from the file. Once it has caught up, the
// transfer feeds the hasher itself. Every byte is hashed once, in order.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/base/error.hpp"
#include "core/files/blake3_hash.hpp"
#include "core/files/file_handle.hpp"

namespace tavro {

struct CatchUpHash {
  explicit CatchUpHash(asio::any_io_executor ex) : finished(ex, 1) {}
  // The thread must not outlive the channel, whose service dies with the
  // executor's context: whoever lets go last waits for it, at most a chunk.
  ~CatchUpHash() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  CatchUpHash(const CatchUpHash&) = delete;
  CatchUpHash& operator=(const CatchUpHash&) = delete;

  std::mutex lock;
  Blake3Hasher hasher = Blake3Hasher::plain();
  // Bytes from the start of the file that the transfer has been through
  // (written by a receiver, read by a sender).
  std::uint64_t reached = 0;
  // The thread has hashed everything up to `reached`: the transfer feeds the
  // hasher from here on.
  bool caught_up = false;
  std::optional<Error> failure;
  std::atomic<bool> stop{false};
  // One message when the thread is done, caught up or failed.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> finished;
  std::thread thread;
};

// Opens the file once more for the thread, with a position of its own.
using OpenForHashing = std::function<Result<FileHandle>()>;

// Starts the thread on the first `held` bytes of what `open` opens. With
// nothing held there is nothing to catch up and no thread.
std::shared_ptr<CatchUpHash> start_catch_up_hash(asio::any_io_executor ex, OpenForHashing open, std::uint64_t held);

// A hash that already holds everything before the transfer's first byte.
std::shared_ptr<CatchUpHash> caught_up_hash(asio::any_io_executor ex, Blake3Hasher hasher);

// The transfer's next `bytes`, once they are in the file (or were read from
// it): hashed here when the thread has caught up, else left to the thread.
void feed_catch_up_hash(CatchUpHash& hash, std::span<const std::uint8_t> bytes);

// Waits for the thread and returns the hasher over everything fed so far,
// or the thread's failure: "early eof" when the file ends before the bytes
// it was to hash, or the system's message.
asio::awaitable<Result<Blake3Hasher>> finish_catch_up_hash(CatchUpHash& hash);

// Stops the thread of a transfer that ends before its digest is wanted.
struct StopCatchUpHash {
  std::shared_ptr<CatchUpHash> hash;
  ~StopCatchUpHash() { hash->stop = true; }
};

}  // namespace tavro
