#pragma once

// Length-prefixed frames over any asynchronous byte stream: a 4-byte
// big-endian payload length, then the payload. The same code runs over QUIC
// streams and over in-memory streams in tests.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

inline constexpr std::size_t max_frame_payload = 2'097'152;

template <class S>
concept ByteStream = requires(S& s, std::span<std::uint8_t> into, std::span<const std::uint8_t> from) {
  // Fills `into` completely or fails (an early end of stream is a failure).
  { s.read_exact(into) } -> std::same_as<asio::awaitable<Result<void>>>;
  { s.write_all(from) } -> std::same_as<asio::awaitable<Result<void>>>;
};

// The frame bytes for `payload`, or "frame too large" above the limit.
Result<std::vector<std::uint8_t>> frame_bytes(std::span<const std::uint8_t> payload);

// The announced payload length, or "frame too large (N bytes)" above the
// limit.
Result<std::size_t> frame_length(std::span<const std::uint8_t, 4> header);

template <ByteStream S>
asio::awaitable<Result<void>> write_frame(S& stream, std::span<const std::uint8_t> payload) {
  auto bytes = frame_bytes(payload);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return co_await stream.write_all(*bytes);
}

// How far a frame's buffer runs ahead of the bytes that arrived: a peer that
// announces a large frame and sends nothing makes us hold one step, not the
// announced length.
inline constexpr std::size_t frame_read_step = 64u << 10;

// Asked before the buffer grows by `bytes`; false refuses the frame.
template <class G>
concept FrameGrant = requires(G& g, std::size_t bytes) {
  { g(bytes) } -> std::same_as<bool>;
};

// Checks the announced length, then grows the payload as its bytes arrive.
// Fails with "too many requests waiting" when `grant` refuses more memory.
template <ByteStream S, FrameGrant G>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(S& stream, G grant) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await stream.read_exact(header); !r) co_return std::unexpected(r.error());
  auto length = frame_length(header);
  if (!length) co_return std::unexpected(length.error());
  std::vector<std::uint8_t> payload;
  while (payload.size() < *length) {
    const std::size_t at = payload.size();
    const std::size_t step = std::min(frame_read_step, *length - at);
    if (payload.capacity() < at + step) {
      const std::size_t wanted = std::min(*length, std::max(at + step, payload.capacity() * 2));
      if (!grant(wanted - payload.capacity())) co_return fail("too many requests waiting");
      payload.reserve(wanted);
    }
    payload.resize(at + step);
    if (auto r = co_await stream.read_exact(std::span(payload).subspan(at)); !r) co_return std::unexpected(r.error());
  }
  co_return payload;
}

template <ByteStream S>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(S& stream) {
  co_return co_await read_frame(stream, [](std::size_t) { return true; });
}

template <ByteStream S>
asio::awaitable<Result<void>> write_message(S& stream, const Request& request) {
  co_return co_await write_frame(stream, encode(request));
}

template <ByteStream S>
asio::awaitable<Result<void>> write_message(S& stream, const Response& response) {
  co_return co_await write_frame(stream, encode(response));
}

template <ByteStream S, FrameGrant G>
asio::awaitable<Result<Request>> read_request(S& stream, G grant) {
  auto payload = co_await read_frame(stream, std::move(grant));
  if (!payload) co_return std::unexpected(payload.error());
  co_return decode_request(*payload);
}

template <ByteStream S>
asio::awaitable<Result<Request>> read_request(S& stream) {
  co_return co_await read_request(stream, [](std::size_t) { return true; });
}

template <ByteStream S>
asio::awaitable<Result<Response>> read_response(S& stream) {
  auto payload = co_await read_frame(stream);
  if (!payload) co_return std::unexpected(payload.error());
  co_return decode_response(*payload);
}

}  // namespace tavro
