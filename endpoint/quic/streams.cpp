// Streams of one connection on the network thread: what the application asks
// for, and serving it from what ngtcp2 delivered.

#include <algorithm>
#include <cstring>

#include "endpoint/quic/connection.hpp"

namespace tavro::net {
namespace {

constexpr size_t chunk_size = 64 * 1024;
// A full read that has bytes hands them over after this long even when its
// buffer is not full, so a slow sender's data still arrive steadily.
constexpr ngtcp2_tstamp full_read_patience = 20 * NGTCP2_MILLISECONDS;

NetError conn_error(QuicConn& c) {
  std::lock_guard lock(c.info->mutex);
  if (c.info->terminal) return *c.info->terminal;
  return NetError{NetErrorKind::connection_lost, std::nullopt, "connection is closed"};
}

NetError unknown_stream(int64_t id) {
  return NetError{NetErrorKind::invalid_argument, std::nullopt, "stream " + std::to_string(id) + " is not open"};
}

void return_credit(QuicConn& c, StreamState& s) {
  if (s.credit_owed == 0) return;
  if (!s.closed && !s.stopped_by_us && !s.recv_error) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, s.credit_owed);
  ngtcp2_conn_extend_max_offset(c.conn, s.credit_owed);
  s.credit_owed = 0;
}

// Bytes the application handed to the connection's streams that the peer has
// not acknowledged yet.
size_t send_bytes_held(const QuicConn& c) {
  size_t held = 0;
  for (const auto& [id, s] : c.streams) held += static_cast<size_t>(s->queued - s->acked);
  return held;
}

// How much more the stream may take in: up to its own buffer, within what the
// connection's streams hold together, but always its reserve, so a stream
// never waits for room that other streams hold.
size_t send_room(const EndpointConfig& config, const StreamState& s, size_t connection_held) {
  const size_t held = static_cast<size_t>(s.queued - s.acked);
  const size_t own = config.send_buffer > held ? config.send_buffer - held : 0;
  const size_t shared =
      config.connection_send_buffer > connection_held ? config.connection_send_buffer - connection_held : 0;
  const size_t reserve = config.stream_send_reserve > held ? config.stream_send_reserve - held : 0;
  return std::min(own, std::max(shared, reserve));
}

void serve_writer(QuicConn& c, StreamState& s, size_t& connection_held) {
  auto& w = *s.writer;
  if (s.send_error) {
    auto done = std::move(w.done);
    s.writer.reset();
    done(std::unexpected(*s.send_error));
    return;
  }
  // A peer's STOP_SENDING: wait for the stream's close, which carries the code.
  if (s.send_done) return;
  size_t room = send_room(c.core->config, s, connection_held);
  size_t copied = 0;
  while (!w.rest.empty() && room > 0) {
    size_t n = 0;
    if (w.owner) {
      // Lent bytes are kept as they are; copied bytes never follow them
      // into an earlier chunk.
      if (!s.send_chunks.empty()) s.send_chunks.back().open = false;
      n = std::min(w.rest.size(), room);
      s.send_chunks.push_back(SendChunk{{}, w.rest.first(n), w.owner, false});
    } else {
      if (s.send_chunks.empty() || !s.send_chunks.back().open ||
          s.send_chunks.back().copied.size() == s.send_chunks.back().copied.capacity())
        s.send_chunks.push_back(SendChunk{take_chunk(c), {}, nullptr, true});
      auto& back = s.send_chunks.back().copied;
      n = std::min({w.rest.size(), room, back.capacity() - back.size()});
      back.insert(back.end(), w.rest.data(), w.rest.data() + n);
    }
    w.rest = w.rest.subspan(n);
    room -= n;
    copied += n;
  }
  s.queued += copied;
  connection_held += copied;
  if (copied) queue_for_send(c, s);
  if (w.rest.empty()) {
    auto done = std::move(w.done);
    s.writer.reset();
    done({});
  }
}

void serve_reader(QuicConn& c, StreamState& s) {
  auto& r = *s.reader;
  while (r.filled < r.into.size() && s.recv_buffered > 0) {
    auto& front = s.recv_chunks.front();
    size_t n = std::min(r.into.size() - r.filled, front.size() - s.recv_front_used);
    std::memcpy(r.into.data() + r.filled, front.data() + s.recv_front_used, n);
    r.filled += n;
    s.recv_front_used += n;
    s.recv_buffered -= n;
    s.credit_owed += n;
    if (s.recv_front_used == front.size()) {
      s.recv_front_used = 0;
      // The back chunk keeps filling; a drained one is reused in place.
      if (s.recv_chunks.size() > 1) {
        give_back_chunk(c, std::move(s.recv_chunks.front()));
        s.recv_chunks.pop_front();
      } else {
        front.clear();
      }
    }
  }
  return_credit(c, s);
  std::optional<NetResult<size_t>> result;
  const bool ended = s.recv_error || (s.fin_received && s.recv_buffered == 0);
  const bool full_read_ready =
      r.mode == ReadMode::full && r.filled > 0 && (ended || now_ns() - r.started >= full_read_patience);
  if (r.filled == r.into.size() || (r.mode == ReadMode::some && r.filled > 0) || full_read_ready) {
    result = r.filled;
  } else if (s.recv_error) {
    result = std::unexpected(*s.recv_error);
  } else if (s.fin_received && s.recv_buffered == 0) {
    result = std::unexpected(end_of_stream_error());
  }
  if (result) {
    auto done = std::move(r.done);
    s.reader.reset();
    done(std::move(*result));
  }
}

void erase_if_finished(QuicConn& c, int64_t id) {
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  auto& s = *it->second;
  if (s.closed && s.released && !s.reader && !s.writer) c.streams.erase(it);
  if (c.streams.empty()) c.spare_chunks = {};
}

// Answers the wait for delivery once the peer acknowledged everything, or
// once sending failed.
void serve_delivery_waiter(StreamState& s) {
  if (!s.delivery_waiter) return;
  const bool delivered = everything_acknowledged(s);
  if (!delivered && !s.send_error) return;
  auto done = std::move(*s.delivery_waiter);
  s.delivery_waiter.reset();
  if (delivered) {
    done({});
  } else {
    done(std::unexpected(*s.send_error));
  }
}

}  // namespace

std::vector<uint8_t> take_chunk(QuicConn& c) {
  if (c.spare_chunks.empty()) {
    std::vector<uint8_t> chunk;
    chunk.reserve(chunk_size);
    return chunk;
  }
  auto chunk = std::move(c.spare_chunks.back());
  c.spare_chunks.pop_back();
  return chunk;
}

void give_back_chunk(QuicConn& c, std::vector<uint8_t> chunk) {
  // Enough for a reader that drains a few MiB at once and a writer's
  // acknowledged bytes; beyond that they go back to the allocator.
  constexpr size_t kept = 64;
  if (c.spare_chunks.size() >= kept || chunk.capacity() != chunk_size) return;
  chunk.clear();
  c.spare_chunks.push_back(std::move(chunk));
}

std::shared_ptr<StreamState> find_stream(QuicConn& c, int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> new_stream(QuicConn& c, int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c.streams[id] = s;
  return s;
}

void queue_for_send(QuicConn& c, StreamState& s) {
  if (s.in_send_queue) return;
  s.in_send_queue = true;
  c.send_queue.push_back(s.id);
}

void service_streams(QuicConn& c) {
  if (c.streams_unblocked) {
    c.streams_unblocked = false;
    while (!c.open_waiters.empty()) {
      int64_t id = -1;
      if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) break;
      auto s = new_stream(c, id);
      auto done = std::move(c.open_waiters.front());
      c.open_waiters.pop_front();
      done(OpenedStream{id, s->peer_acked});
    }
  }
  while (!c.incoming.empty() && !c.accept_waiters.empty()) {
    auto done = std::move(c.accept_waiters.front());
    c.accept_waiters.pop_front();
    int64_t id = c.incoming.front();
    c.incoming.pop_front();
    done(id);
  }
  std::vector<int64_t> finished;
  size_t held = send_bytes_held(c);
  for (auto& [id, sp] : c.streams) {
    auto& s = *sp;
    if (s.writer) serve_writer(c, s, held);
    if (s.reader) serve_reader(c, s);
    serve_delivery_waiter(s);
    return_credit(c, s);
    if (s.closed && s.released) finished.push_back(id);
  }
  for (int64_t id : finished) erase_if_finished(c, id);
}

void fail_streams(QuicConn& c, const NetError& error) {
  for (auto& [id, sp] : c.streams) {
    auto& s = *sp;
    if (!s.send_error) s.send_error = error;
    if (!s.recv_error) s.recv_error = error;
    serve_delivery_waiter(s);
    if (s.writer) {
      auto done = std::move(s.writer->done);
      s.writer.reset();
      done(std::unexpected(error));
    }
    if (s.reader) {
      // A read that has taken bytes off the stream hands them over first.
      const bool keep = s.reader->mode == ReadMode::full && s.reader->filled > 0;
      const size_t filled = s.reader->filled;
      auto done = std::move(s.reader->done);
      s.reader.reset();
      if (keep) {
        done(filled);
      } else {
        done(std::unexpected(error));
      }
    }
  }
}

void stream_open(QuicConn& c, Completion<OpenedStream> done) {
  if (c.phase != QuicConn::Phase::ready) return done(std::unexpected(conn_error(c)));
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  if (rv == 0) {
    auto s = new_stream(c, id);
    return done(OpenedStream{id, s->peer_acked});
  }
  if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
    return done(std::unexpected(NetError{NetErrorKind::connection_lost, std::nullopt,
                                         std::string("cannot open a stream: ") + ngtcp2_strerror(rv)}));
  // The peer's stream limit is reached: wait until it allows more.
  c.open_waiters.push_back(std::move(done));
  auto* waiter = &c.open_waiters.back();
  waiter->on_cancel([&c, waiter] {
    for (auto it = c.open_waiters.begin(); it != c.open_waiters.end(); ++it) {
      if (&*it == waiter) {
        auto d = std::move(*it);
        c.open_waiters.erase(it);
        d(std::unexpected(NetError{NetErrorKind::cancelled, std::nullopt, "opening a stream was cancelled"}));
        return;
      }
    }
  });
}

void stream_accept(QuicConn& c, Completion<int64_t> done) {
  if (c.phase != QuicConn::Phase::ready) return done(std::unexpected(conn_error(c)));
  if (!c.incoming.empty()) {
    int64_t id = c.incoming.front();
    c.incoming.pop_front();
    return done(id);
  }
  c.accept_waiters.push_back(std::move(done));
  auto* waiter = &c.accept_waiters.back();
  waiter->on_cancel([&c, waiter] {
    for (auto it = c.accept_waiters.begin(); it != c.accept_waiters.end(); ++it) {
      if (&*it == waiter) {
        auto d = std::move(*it);
        c.accept_waiters.erase(it);
        d(std::unexpected(NetError{NetErrorKind::cancelled, std::nullopt, "accepting a stream was cancelled"}));
        return;
      }
    }
  });
}

void stream_write(QuicConn& c, int64_t id, std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                  Completion<void> done) {
  auto s = find_stream(c, id);
  if (!s) return done(std::unexpected(c.phase == QuicConn::Phase::finished ? conn_error(c) : unknown_stream(id)));
  if (s->send_error) return done(std::unexpected(*s->send_error));
  if (s->fin_queued)
    return done(std::unexpected(NetError{NetErrorKind::closed_locally, std::nullopt, "the stream is already finished"}));
  if (s->writer)
    return done(std::unexpected(NetError{NetErrorKind::invalid_argument, std::nullopt, "a write is already waiting"}));
  s->writer = StreamState::Writer{data, std::move(owner), std::move(done)};
  s->writer->done.on_cancel([s] {
    if (!s->writer) return;
    auto d = std::move(s->writer->done);
    s->writer.reset();
    d(std::unexpected(NetError{NetErrorKind::cancelled, std::nullopt, "the write was cancelled"}));
  });
  conn_progress(c);
}

void stream_finish(QuicConn& c, int64_t id, Completion<void> done) {
  auto s = find_stream(c, id);
  if (!s) return done(std::unexpected(c.phase == QuicConn::Phase::finished ? conn_error(c) : unknown_stream(id)));
  if (s->send_error) return done(std::unexpected(*s->send_error));
  if (!s->fin_queued) {
    s->fin_queued = true;
    queue_for_send(c, *s);
  }
  done({});
  conn_progress(c);
}

void stream_delivered(QuicConn& c, int64_t id, Completion<void> done) {
  auto s = find_stream(c, id);
  if (!s) return done(std::unexpected(c.phase == QuicConn::Phase::finished ? conn_error(c) : unknown_stream(id)));
  if (!s->fin_queued && !s->send_error)
    return done(std::unexpected(NetError{NetErrorKind::invalid_argument, std::nullopt, "the stream is not finished"}));
  if (s->delivery_waiter)
    return done(
        std::unexpected(NetError{NetErrorKind::invalid_argument, std::nullopt, "a wait for delivery is already waiting"}));
  s->delivery_waiter = std::move(done);
  s->delivery_waiter->on_cancel([s] {
    if (!s->delivery_waiter) return;
    auto d = std::move(*s->delivery_waiter);
    s->delivery_waiter.reset();
    d(std::unexpected(NetError{NetErrorKind::cancelled, std::nullopt, "the wait for delivery was cancelled"}));
  });
  serve_delivery_waiter(*s);
}

void stream_read(QuicConn& c, int64_t id, std::span<uint8_t> into, ReadMode mode, Completion<size_t> done) {
  auto s = find_stream(c, id);
  if (!s) return done(std::unexpected(c.phase == QuicConn::Phase::finished ? conn_error(c) : unknown_stream(id)));
  if (s->reader)
    return done(std::unexpected(NetError{NetErrorKind::invalid_argument, std::nullopt, "a read is already waiting"}));
  if (into.empty()) return done(size_t{0});
  s->reader = StreamState::Reader{into, 0, mode, now_ns(), std::move(done)};
  s->reader->done.on_cancel([s] {
    if (!s->reader) return;
    auto d = std::move(s->reader->done);
    s->reader.reset();
    d(std::unexpected(NetError{NetErrorKind::cancelled, std::nullopt, "the read was cancelled"}));
  });
  if (c.phase == QuicConn::Phase::finished) {
    serve_reader(c, *s);
    return;
  }
  conn_progress(c);
}

void stream_stop(QuicConn& c, int64_t id, uint64_t code) {
  auto s = find_stream(c, id);
  if (!s || s->stopped_by_us || c.phase == QuicConn::Phase::finished) return;
  if (!s->closed && !(s->fin_received && s->recv_buffered == 0) && !s->recv_error)
    ngtcp2_conn_shutdown_stream_read(c.conn, 0, id, code);
  s->stopped_by_us = true;
  s->credit_owed += s->recv_buffered;
  s->recv_chunks.clear();
  s->recv_front_used = 0;
  s->recv_buffered = 0;
  if (!s->recv_error)
    s->recv_error = NetError{NetErrorKind::closed_locally, code, "this side stopped reading the stream"};
  if (s->reader) serve_reader(c, *s);
  conn_progress(c);
}

void stream_reset(QuicConn& c, int64_t id, uint64_t code) {
  auto s = find_stream(c, id);
  if (!s || s->send_done || c.phase == QuicConn::Phase::finished) return;
  ngtcp2_conn_shutdown_stream_write(c.conn, 0, id, code);
  s->send_done = true;
  if (!s->send_error)
    s->send_error = NetError{NetErrorKind::closed_locally, code, "this side reset the stream"};
  conn_progress(c);
}

void stream_release(QuicConn& c, int64_t id) {
  auto s = find_stream(c, id);
  if (!s) return;
  s->released = true;
  if (c.phase != QuicConn::Phase::finished) {
    // A dropped handle finishes what it was sending and stops reading, so the
    // peer is never left waiting on a stream nobody holds.
    if (!s->send_done && !s->fin_queued && !s->send_error) {
      s->fin_queued = true;
      queue_for_send(c, *s);
    }
    if (!s->stopped_by_us && !s->recv_error && !(s->fin_received && s->recv_buffered == 0)) stream_stop(c, id, 0);
    conn_progress(c);
  }
  if (c.phase == QuicConn::Phase::finished || s->closed) erase_if_finished(c, id);
}

}  // namespace tavro::net
