#pragma once

// An in-memory byte stream for frame tests: reads come from `input`, writes
// collect in `output`; reading past the end fails like a finished stream.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <vector>

#include "core/protocol/frame.hpp"

namespace tavro::test {

struct MemoryStream {
  std::vector<std::uint8_t> input;
  std::size_t read_pos = 0;
  std::vector<std::uint8_t> output;

  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> in) : input(std::move(in)) {}

  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> into) {
    if (input.size() - read_pos < into.size()) {
      read_pos = input.size();
      co_return fail("stream ended early");
    }
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(read_pos), into.size(), into.begin());
    read_pos += into.size();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> from) {
    output.insert(output.end(), from.begin(), from.end());
    co_return Result<void>{};
  }
};

static_assert(ByteStream<MemoryStream>);

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace tavro::test
