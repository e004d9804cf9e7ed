#pragma once

// The endpoint's streams and addresses in the core's own terms: frames run
// over QuicStream, and endpoint failures become Errors with the endpoint's
// wording and the failure kind their network kind stands for.

#include <asio/awaitable.hpp>

#include <chrono>

#include "core/base/error.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/protocol.hpp"
#include "endpoint/endpoint.hpp"

namespace tavro {

// A broken stream or connection (reset, stopped, closed, ended early) is
// connection_lost; timed_out, refused, unreachable and cancelled keep their
// kind; the endpoint's own failures (closed here, bad argument, I/O) are other.
FailureKind failure_kind_of(net::NetErrorKind kind);
Error from_net(const net::NetError& error);

struct QuicStream {
  net::Stream stream;

  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> into);
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> from);
  asio::awaitable<Result<void>> finish();
};

static_assert(ByteStream<QuicStream>);

// Writes the final answer of an exchange and closes the sending side.
asio::awaitable<Result<void>> answer(QuicStream& io, Response response);

// After reading an exchange's final answer: waits, at most `limit`, for the
// end of the peer's side before the stream is dropped. A stream dropped
// earlier stops the peer's sending, and a peer whose closing of its answer
// fails that way counts the exchange as failed although it answered.
asio::awaitable<void> await_answer_end(QuicStream& io, std::chrono::milliseconds limit);

// How long a requester waits for the end of the peer's side after its answer.
inline constexpr std::chrono::milliseconds answer_end_limit{5000};

net::NodeAddress to_net(const NodeAddress& address);
NodeAddress from_net(const net::NodeAddress& address);
PeerId peer_id_of(const net::NodeId& id);

}  // namespace tavro
