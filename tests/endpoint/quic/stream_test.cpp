// Stream semantics between two real endpoints on loopback.

#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class StreamTest : public EndpointTest {
 protected:
  Endpoint server = bind_or_die(loopback_config(1));
  Endpoint client = bind_or_die(loopback_config(2));
};

TEST_F(StreamTest, FinishLetsTheReaderSeeEndOfStreamAfterAllBytes) {
  auto [c, s] = connect_pair(client, server);
  auto result = run([&]() -> asio::awaitable<std::pair<std::vector<uint8_t>, NetError>> {
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out);
    auto msg = bytes_of("hello, peer");
    EXPECT_TRUE(co_await out->write_all(msg));
    EXPECT_TRUE(co_await out->finish());
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in);
    auto got = co_await in->read_exact(msg.size());
    EXPECT_TRUE(got);
    auto more = co_await in->read_some(100);
    EXPECT_FALSE(more);
    co_return std::pair(got.value_or(std::vector<uint8_t>{}), more.error());
  }());
  EXPECT_EQ(result.first, bytes_of("hello, peer"));
  EXPECT_EQ(result.second.kind, NetErrorKind::end_of_stream);
}

TEST_F(StreamTest, ReadExactFailsWithEndOfStreamWhenTheWriterFinishesEarly) {
  auto [c, s] = connect_pair(client, server);
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto out = co_await c.open_bi();
    co_await out->write_all(bytes_of("abc"));
    co_await out->finish();
    auto in = co_await s.accept_bi();
    auto got = co_await in->read_exact(10);
    co_return got ? NetError{} : got.error();
  }());
  EXPECT_EQ(error.kind, NetErrorKind::end_of_stream);
}

TEST_F(StreamTest, ReadFullFillsItsBufferAcrossWritesAndHandsOverTheRestAtTheEnd) {
  auto [c, s] = connect_pair(client, server);
  struct Outcome {
    std::string first, second, unfinished;
    NetError after_end;
  };
  auto got = run([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out);
    for (auto piece : {"abcd", "efgh", "ij"}) EXPECT_TRUE(co_await out->write_all(bytes_of(piece)));
    EXPECT_TRUE(co_await out->finish());
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in);
    std::vector<uint8_t> buffer(6);
    auto n = co_await in->read_full(std::span(buffer));
    EXPECT_TRUE(n);
    o.first.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    buffer.assign(100, 0);
    n = co_await in->read_full(std::span(buffer));
    EXPECT_TRUE(n);
    o.second.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    n = co_await in->read_full(std::span(buffer));
    EXPECT_FALSE(n);
    if (!n) o.after_end = n.error();

    // A sender that sends a little and then nothing: what came is handed over
    // without the stream's end.
    auto slow = co_await c.open_bi();
    EXPECT_TRUE(co_await slow->write_all(bytes_of("xyz")));
    auto slow_in = co_await s.accept_bi();
    EXPECT_TRUE(slow_in);
    n = co_await slow_in->read_full(std::span(buffer));
    EXPECT_TRUE(n);
    o.unfinished.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    co_return o;
  }());
  EXPECT_EQ(got.first, "abcdef");
  EXPECT_EQ(got.second, "ghij");
  EXPECT_EQ(got.after_end.kind, NetErrorKind::end_of_stream);
  EXPECT_EQ(got.unfinished, "xyz");
}

TEST_F(StreamTest, DeliveredWaitsForThePeersAcknowledgementOfTheEnd) {
  auto [c, s] = connect_pair(client, server);
  struct Outcome {
    NetError before_finish;
    bool delivered = false;
    NetError failed;
  };
  auto got = run([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out);
    // 4 MiB, more than one flight: the wait ends only once all of it is in.
    std::vector<uint8_t> data(4u << 20, 5);
    EXPECT_TRUE(co_await out->write_all(data));
    auto early = co_await out->delivered();
    EXPECT_FALSE(early);
    if (!early) o.before_finish = early.error();
    EXPECT_TRUE(co_await out->finish());
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in);
    auto read = co_await in->read_exact(data.size());
    EXPECT_TRUE(read);
    o.delivered = static_cast<bool>(co_await out->delivered());

    // A stream that can no longer send: the wait fails with why.
    auto cut = co_await c.open_bi();
    std::vector<uint8_t> more(1u << 20, 6);
    EXPECT_TRUE(co_await cut->write_all(more));
    cut->reset(3);
    auto failed = co_await cut->delivered();
    EXPECT_FALSE(failed);
    if (!failed) o.failed = failed.error();
    co_return o;
  }());
  EXPECT_EQ(got.before_finish.kind, NetErrorKind::invalid_argument);
  EXPECT_TRUE(got.delivered);
  EXPECT_EQ(got.failed.kind, NetErrorKind::closed_locally) << got.failed.message;
  EXPECT_EQ(got.failed.app_code, 3u);
}

TEST_F(StreamTest, StopMakesTheWritersNextWriteFailWithTheCode) {
  auto [c, s] = connect_pair(client, server);
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto out = co_await c.open_bi();
    co_await out->write_all(bytes_of("first"));
    auto in = co_await s.accept_bi();
    co_await in->read_exact(5);
    in->stop(1);
    // The reader's own sending side ends as well, as when a handler drops
    // the stream after refusing it.
    co_await in->finish();
    std::vector<uint8_t> chunk(1000, 7);
    for (int i = 0; i < 1000; ++i) {
      auto w = co_await out->write_all(chunk);
      if (!w) co_return w.error();
      co_await sleep(5ms);
    }
    co_return NetError{};
  }());
  EXPECT_EQ(error.kind, NetErrorKind::stopped_by_peer) << error.message;
  EXPECT_EQ(error.app_code, 1u);
  EXPECT_EQ(error.message, "stopped by peer with code 1");
}

TEST_F(StreamTest, ResetMakesTheReaderFailWithTheCode) {
  auto [c, s] = connect_pair(client, server);
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto out = co_await c.open_bi();
    co_await out->write_all(bytes_of("partial"));
    out->reset(1);
    auto in = co_await s.accept_bi();
    for (;;) {
      auto r = co_await in->read_some(100);
      if (!r) co_return r.error();
    }
  }());
  EXPECT_EQ(error.kind, NetErrorKind::reset_by_peer);
  EXPECT_EQ(error.app_code, 1u);
  EXPECT_EQ(error.message, "reset by peer with code 1");
}

TEST_F(StreamTest, ResetBeforeAnyDataStillReachesTheAcceptor) {
  auto [c, s] = connect_pair(client, server);
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto out = co_await c.open_bi();
    out->reset(7);
    auto in = co_await s.accept_bi();
    if (!in) co_return in.error();
    auto r = co_await in->read_some(10);
    co_return r ? NetError{} : r.error();
  }());
  EXPECT_EQ(error.kind, NetErrorKind::reset_by_peer);
  EXPECT_EQ(error.app_code, 7u);
}

TEST_F(StreamTest, CloseGivesThePeerTheCodeAndReason) {
  auto [c, s] = connect_pair(client, server);
  c.close(0, "unpaired");
  ASSERT_TRUE(wait_for([&] { return s.is_closed(); }));
  EXPECT_TRUE(c.is_closed());
  auto info = s.close_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->by_peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "unpaired");
  // Waiting operations and later ones fail with the peer's close.
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto r = co_await s.accept_bi();
    co_return r ? NetError{} : r.error();
  }());
  EXPECT_EQ(error.kind, NetErrorKind::closed_by_peer);
  EXPECT_EQ(error.message, "connection closed by peer with code 0: unpaired");
}

TEST_F(StreamTest, PendingReadFailsWhenTheConnectionIsClosed) {
  auto [c, s] = connect_pair(client, server);
  auto error = run([&]() -> asio::awaitable<NetError> {
    auto out = co_await c.open_bi();
    co_await out->write_all(bytes_of("x"));
    auto in = co_await s.accept_bi();
    co_await in->read_exact(1);
    auto waiting = [&]() -> asio::awaitable<NetError> {
      auto r = co_await in->read_some(10);
      co_return r ? NetError{} : r.error();
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await sleep(50ms);
      c.close(5, "bye");
    };
    auto both = co_await (waiting() && closer());
    co_return both;
  }());
  EXPECT_EQ(error.kind, NetErrorKind::closed_by_peer);
  EXPECT_EQ(error.app_code, 5u);
}

TEST_F(StreamTest, AReadCanBeCancelledByATimer) {
  auto [c, s] = connect_pair(client, server);
  auto timed_out = run([&]() -> asio::awaitable<bool> {
    auto out = co_await c.open_bi();
    co_await out->write_all(bytes_of("x"));
    auto in = co_await s.accept_bi();
    co_await in->read_exact(1);
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (in->read_some(10) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace tavro::net::testing

namespace tavro::net::testing {
namespace {

TEST_F(EndpointTest, OpeningWaitsWhileThePeersStreamLimitIsReached) {
  auto server_config = loopback_config(1);
  server_config.max_streams_per_connection = 2;
  auto server = bind_or_die(server_config);
  auto client = bind_or_die(loopback_config(2));
  auto [c, s] = connect_pair(client, server);
  auto order = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> events;
    auto a = co_await c.open_bi();
    auto b = co_await c.open_bi();
    std::vector<uint8_t> one{1};
    co_await a->write_all(one);
    co_await b->write_all(one);
    auto third = [&]() -> asio::awaitable<void> {
      auto t = co_await c.open_bi();
      events.push_back(t ? "third opened" : t.error().message);
    };
    auto release = [&]() -> asio::awaitable<void> {
      co_await sleep(200ms);
      events.push_back("releasing");
      // Ending stream `a` both ways frees one slot at the server.
      co_await a->finish();
      auto in = co_await s.accept_bi();
      co_await in->read_exact(1);
      co_await in->finish();
      auto rest = co_await a->read_some(1);
      events.push_back(rest ? "data?" : kind_name(rest.error().kind).data());
    };
    co_await (third() && release());
    co_return events;
  }());
  // The third stream opens only after a slot was released; when it opens
  // relative to the end of `a`'s read depends on the machine's load.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "releasing");
  EXPECT_NE(std::find(order.begin(), order.end(), "third opened"), order.end());
}

}  // namespace
}  // namespace tavro::net::testing
