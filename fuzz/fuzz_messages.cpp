// Frames and the messages inside them, as a peer could send them: decoding
// never crashes, never allocates past the frame limit (run with
// -malloc_limit_mb), and whatever decodes re-encodes to bytes that decode to
// the same message.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>

#include "core/protocol/frame.hpp"

namespace {

struct InputStream {
  std::span<const std::uint8_t> data;

  asio::awaitable<tavro::Result<void>> read_exact(std::span<std::uint8_t> into) {
    if (data.size() < into.size()) co_return tavro::fail("end of stream");
    std::copy_n(data.begin(), into.size(), into.begin());
    data = data.subspan(into.size());
    co_return tavro::Result<void>{};
  }
  asio::awaitable<tavro::Result<void>> write_all(std::span<const std::uint8_t>) { co_return tavro::Result<void>{}; }
};

template <class Decoded>
void check_round_trip(const Decoded& message, auto decode) {
  auto bytes = tavro::encode(message);
  auto again = decode(bytes);
  if (!again || tavro::encode(*again) != bytes) std::abort();
}

asio::awaitable<void> exercise(std::span<const std::uint8_t> input) {
  InputStream as_request{input};
  if (auto request = co_await tavro::read_request(as_request)) check_round_trip(*request, tavro::decode_request);
  InputStream as_response{input};
  if (auto response = co_await tavro::read_response(as_response)) {
    check_round_trip(*response, tavro::decode_response);
    (void)tavro::debug_render(*response);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  asio::co_spawn(io, exercise({data, size}), asio::detached);
  io.run();
  return 0;
}
