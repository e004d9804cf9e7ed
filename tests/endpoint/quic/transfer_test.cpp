// Bulk data: many streams at once, one large stream, and transfers through a
// lossy, reordering, duplicating link. Both ends hash what they saw.

#include <cstdlib>

#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

#if defined(TAVRO_SANITIZED)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Deterministic bytes that differ per stream.
struct ByteSource {
  uint64_t state;
  explicit ByteSource(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
  void fill(std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(out.data() + i, &state, std::min<size_t>(8, out.size() - i));
    }
  }
};

using Digest = std::array<uint8_t, 32>;

struct Hasher {
  crypto_generichash_state st;
  Hasher() { crypto_generichash_init(&st, nullptr, 0, 32); }
  void add(std::span<const uint8_t> b) { crypto_generichash_update(&st, b.data(), b.size()); }
  Digest done() {
    Digest d;
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
  }
};

enum class Writes { copied, mixed };

// Writes `total` bytes from ByteSource(seed) in 256 KiB pieces, then finishes.
// Mixed: every other piece is lent instead of copied, at sizes that leave the
// copied chunk before it part-filled; once the peer has acknowledged
// everything, the stream must have let go of every lent buffer.
asio::awaitable<NetResult<Digest>> send_bytes(Stream& s, uint64_t seed, uint64_t total,
                                              Writes writes = Writes::copied) {
  ByteSource src(seed);
  Hasher h;
  std::vector<uint8_t> buf(256 * 1024);
  std::vector<std::weak_ptr<const std::vector<uint8_t>>> lent;
  for (uint64_t sent = 0, piece_index = 0; sent < total; ++piece_index) {
    const bool lend = writes == Writes::mixed && piece_index % 2 == 1;
    size_t n = static_cast<size_t>(std::min<uint64_t>(lend ? buf.size() : buf.size() - 4321, total - sent));
    NetResult<void> w;
    if (lend) {
      auto piece = std::make_shared<std::vector<uint8_t>>(n);
      src.fill(*piece);
      h.add(*piece);
      lent.push_back(piece);
      w = co_await s.write_lent(*piece, piece);
    } else {
      src.fill(std::span(buf).first(n));
      h.add(std::span(buf).first(n));
      w = co_await s.write_all(std::span(buf).first(n));
    }
    if (!w) co_return std::unexpected(w.error());
    sent += n;
  }
  auto f = co_await s.finish();
  if (!f) co_return std::unexpected(f.error());
  if (writes == Writes::mixed) {
    auto d = co_await s.delivered();
    if (!d) co_return std::unexpected(d.error());
    for (auto& piece : lent) EXPECT_TRUE(piece.expired()) << "a lent buffer is still held after delivery";
    EXPECT_GT(lent.size(), 1u);
  }
  co_return h.done();
}

// Reads to the end of the stream; returns the byte count and digest.
asio::awaitable<NetResult<std::pair<uint64_t, Digest>>> receive_bytes(Stream& s) {
  Hasher h;
  uint64_t total = 0;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto r = co_await s.read_some(std::span(buf));
    if (!r) {
      if (r.error().kind == NetErrorKind::end_of_stream) break;
      co_return std::unexpected(r.error());
    }
    h.add(std::span(buf).first(*r));
    total += *r;
  }
  co_return std::pair(total, h.done());
}

uint64_t mib_from_env(const char* name, uint64_t fallback) {
  if (const char* v = std::getenv(name)) return std::strtoull(v, nullptr, 10);
  return fallback;
}

class TransferTest : public EndpointTest {
 protected:
  // One stream of `bytes` from client to server; both digests must match.
  void transfer_one(Endpoint& client, Endpoint& server, uint64_t bytes, Writes writes = Writes::copied) {
    auto [c, s] = connect_pair(client, server);
    auto [sent, received] = run([&]() -> asio::awaitable<std::pair<NetResult<Digest>, NetResult<std::pair<uint64_t, Digest>>>> {
      auto out = co_await c.open_bi();
      if (!out) co_return std::pair(std::unexpected(out.error()), std::unexpected(out.error()));
      auto sender = [&]() -> asio::awaitable<NetResult<Digest>> {
        co_return co_await send_bytes(*out, 42, bytes, writes);
      };
      auto receiver = [&]() -> asio::awaitable<NetResult<std::pair<uint64_t, Digest>>> {
        auto in = co_await s.accept_bi();
        if (!in) co_return std::unexpected(in.error());
        co_return co_await receive_bytes(*in);
      };
      auto both = co_await (sender() && receiver());
      co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
    }(), 300s);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_EQ(received->first, bytes);
    EXPECT_EQ(received->second, *sent);
  }
};

// Many streams on one connection, each named by an 8-byte tag it sends
// first; what each side saw, by tag.
struct TaggedStreams {
  std::map<uint64_t, Digest> sent;
  std::map<uint64_t, std::pair<uint64_t, Digest>> received;
  std::vector<std::string> errors;
  int finished = 0;

  // Opens a stream and sends the tag, then `total` bytes from ByteSource(seed).
  asio::awaitable<void> send(Connection& c, uint64_t tag, uint64_t seed, uint64_t total) {
    auto out = co_await c.open_bi();
    if (!out) {
      errors.push_back(out.error().message);
    } else {
      auto w = co_await out->write_all(std::span(reinterpret_cast<const uint8_t*>(&tag), 8));
      auto d = co_await send_bytes(*out, seed, total);
      if (!w || !d) errors.push_back(!w ? w.error().message : d.error().message);
      else sent[tag] = *d;
    }
    ++finished;
  }

  // Accepts a stream and reads its tag and then everything to its end.
  asio::awaitable<void> receive(Connection& s) {
    auto in = co_await s.accept_bi();
    if (!in) {
      errors.push_back(in.error().message);
    } else {
      auto tag = co_await in->read_exact(8);
      auto r = co_await receive_bytes(*in);
      if (!tag || !r) errors.push_back(!tag ? tag.error().message : r.error().message);
      else received[*reinterpret_cast<const uint64_t*>(tag->data())] = *r;
    }
    ++finished;
  }
};

// Streams share one send buffer per connection: many writers at once towards
// a peer that does not read yet are held back instead of each filling a
// buffer of its own; once the peer reads, everything arrives.
TEST_F(TransferTest, StreamsShareTheConnectionsSendBuffer) {
  auto server_config = loopback_config(1);
  server_config.stream_window = 1u << 20;
  server_config.connection_window = 2u << 20;
  auto server = bind_or_die(server_config);
  auto client_config = loopback_config(2);
  client_config.connection_send_buffer = 4u << 20;
  auto client = bind_or_die(client_config);
  auto [c, s] = connect_pair(client, server);
  constexpr int stream_count = 12;
  constexpr uint64_t bytes_per_stream = 4u << 20;
  TaggedStreams streams;
  int written_before_reading = -1;

  run_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (uint64_t tag = 0; tag < stream_count; ++tag)
      asio::co_spawn(ex, streams.send(c, tag, 2000 + tag, bytes_per_stream), asio::detached);
    // What the writers could hand over while nothing is read: the peer's
    // 2 MiB window plus the 4 MiB shared buffer and the streams' reserves,
    // room for two whole streams at most.
    co_await sleep(1s);
    written_before_reading = static_cast<int>(streams.sent.size());
    for (int i = 0; i < stream_count; ++i) asio::co_spawn(ex, streams.receive(s), asio::detached);
    while (streams.finished < 2 * stream_count) co_await sleep(10ms);
  }(), 120s);

  EXPECT_LE(written_before_reading, 2);
  EXPECT_TRUE(streams.errors.empty()) << streams.errors.front();
  ASSERT_EQ(streams.received.size(), size_t{stream_count});
  for (auto& [tag, digest] : streams.sent) {
    EXPECT_EQ(streams.received[tag].first, bytes_per_stream) << tag;
    EXPECT_EQ(streams.received[tag].second, digest) << tag;
  }
}

TEST_F(TransferTest, SixtyFourStreamsAtOnceArriveIntact) {
  auto server = bind_or_die(loopback_config(1));
  auto client = bind_or_die(loopback_config(2));
  auto [c, s] = connect_pair(client, server);
  constexpr int stream_count = 64;
  constexpr uint64_t bytes_per_stream = 256 * 1024;
  TaggedStreams streams;

  run_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (uint64_t tag = 0; tag < stream_count; ++tag) {
      asio::co_spawn(ex, streams.send(c, tag, 1000 + tag, bytes_per_stream + tag * 1000), asio::detached);
      asio::co_spawn(ex, streams.receive(s), asio::detached);
    }
    while (streams.finished < 2 * stream_count) co_await sleep(10ms);
  }(), 120s);

  EXPECT_TRUE(streams.errors.empty()) << streams.errors.front();
  ASSERT_EQ(streams.sent.size(), size_t{stream_count});
  ASSERT_EQ(streams.received.size(), size_t{stream_count});
  for (auto& [tag, digest] : streams.sent) {
    EXPECT_EQ(streams.received[tag].first, bytes_per_stream + tag * 1000) << tag;
    EXPECT_EQ(streams.received[tag].second, digest) << tag;
  }
}

TEST_F(TransferTest, OneGibibyteOnOneStreamArrivesByteIdentical) {
  // Sanitizers make this many times slower; TAVRO_ENDPOINT_LARGE_MIB sets the size.
  uint64_t mib = mib_from_env("TAVRO_ENDPOINT_LARGE_MIB", sanitized ? 64 : 1024);
  RecordProperty("mebibytes", std::to_string(mib));
  auto server = bind_or_die(loopback_config(1));
  auto client = bind_or_die(loopback_config(2));
  transfer_one(client, server, mib << 20);
}

TEST_F(TransferTest, LossReorderingAndDuplicationStillDeliverEveryByte) {
  uint64_t mib = mib_from_env("TAVRO_ENDPOINT_LOSSY_MIB", sanitized ? 16 : 64);
  FaultConfig faults;
  faults.drop = 0.02;
  faults.reorder = 0.02;
  faults.duplicate = 0.01;
  faults.delay = 0.01;
  faults.delay_by = 5ms;
  auto server_config = loopback_config(1);
  server_config.test.faults = faults;
  server_config.test.faults.seed = 7;
  auto client_config = loopback_config(2);
  client_config.test.faults = faults;
  client_config.test.faults.seed = 11;
  auto server = bind_or_die(server_config);
  auto client = bind_or_die(client_config);
  transfer_one(client, server, mib << 20);
  // Lent bytes are sent again from the writer's buffers when lost.
  auto lent_server = bind_or_die(server_config);
  auto lent_client = bind_or_die(client_config);
  transfer_one(lent_client, lent_server, mib << 20, Writes::mixed);
}

}  // namespace
}  // namespace tavro::net::testing
