#pragma once

// Length-prefixed frames over any asynchronous byte stream: a 4-byte
// big-endian payload length, then the payload. The same code runs over QUIC
// streams and over in-memory streams in tests.

#include <asio/awaitable.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/protocol.hpp"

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

// Checks the announced length before allocating, then allocates once.
template <ByteStream S>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(S& stream) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await stream.read_exact(header); !r) co_return std::unexpected(r.error());
  auto length = frame_length(header);
  if (!length) co_return std::unexpected(length.error());
  std::vector<std::uint8_t> payload(*length);
  if (auto r = co_await stream.read_exact(payload); !r) co_return std::unexpected(r.error());
  co_return payload;
}

template <ByteStream S>
asio::awaitable<Result<void>> write_message(S& stream, const Request& request) {
  co_return co_await write_frame(stream, encode(request));
}

template <ByteStream S>
asio::awaitable<Result<void>> write_message(S& stream, const Response& response) {
  co_return co_await write_frame(stream, encode(response));
}

template <ByteStream S>
asio::awaitable<Result<Request>> read_request(S& stream) {
  auto payload = co_await read_frame(stream);
  if (!payload) co_return std::unexpected(payload.error());
  co_return decode_request(*payload);
}

template <ByteStream S>
asio::awaitable<Result<Response>> read_response(S& stream) {
  auto payload = co_await read_frame(stream);
  if (!payload) co_return std::unexpected(payload.error());
  co_return decode_response(*payload);
}

}  // namespace tavro
