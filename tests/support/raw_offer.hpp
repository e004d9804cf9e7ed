#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "core/files/blake3_hash.hpp"
#include "core/node/node.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/quic_stream.hpp"

namespace tavro::test {

// A sender built from the protocol pieces, to send what a real one never would.
struct RawOffer {
  Request::FileOffer offer;
  std::vector<std::uint8_t> data;
  std::optional<Digest> digest;  // none: the right one
  bool stop_reading_after_checksum = false;
};

inline asio::awaitable<Result<std::vector<Response>>> raw_send(std::shared_ptr<Node> node, PeerId to, RawOffer raw) {
  auto connection = co_await node->connect(to);
  if (!connection) co_return std::unexpected(connection.error());
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(from_net(stream.error()));
  QuicStream io{std::move(*stream)};
  Request request{raw.offer};
  if (auto w = co_await write_message(io, request); !w) co_return std::unexpected(w.error());
  std::vector<Response> answers;
  auto first = co_await read_response(io);
  if (!first) co_return std::unexpected(first.error());
  answers.push_back(*first);
  if (!std::holds_alternative<Response::Accept>(first->value)) co_return answers;
  const Digest digest = raw.digest.value_or(blake3_digest(raw.data));
  if (auto w = co_await io.write_all(raw.data); !w) co_return std::unexpected(w.error());
  if (auto w = co_await io.write_all(digest); !w) co_return std::unexpected(w.error());
  if (raw.stop_reading_after_checksum) io.stream.stop(0);
  (void)co_await io.finish();
  if (raw.stop_reading_after_checksum) co_return answers;
  auto last = co_await read_response(io);
  if (!last) co_return std::unexpected(last.error());
  answers.push_back(*last);
  co_return answers;
}

}  // namespace tavro::test
