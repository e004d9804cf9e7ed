#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/content/content.hpp"
#include "core/node/transfer_id.hpp"
#include "core/pairing/pairing.hpp"
#include "core/protocol/frame.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro {
namespace {

using test::NodeTest;
using test::TestNode;
using test::wait_for;
using namespace std::chrono_literals;

template <class E>
std::vector<E> events_of(TestNode& n) {
  std::vector<E> out;
  for (auto& e : n.drain())
    if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
  return out;
}

// A throw-away device that speaks raw bytes to a node: one stream, the given
// bytes, then everything the node answers until it closes its side.
struct RawClient {
  net::Endpoint endpoint;

  static RawClient make() {
    net::EndpointConfig c;
    randombytes_buf(c.secret_key.data(), c.secret_key.size());
    c.alpns = {std::string(tavro_alpn)};
    c.discovery_service = "tavro";
    c.local_discovery = false;
    c.bind_address = asio::ip::make_address("127.0.0.1");
    return RawClient{net::Endpoint::bind(std::move(c)).value()};
  }

  PeerId id() const { return peer_id_of(endpoint.id()); }

  asio::awaitable<Result<std::vector<std::uint8_t>>> exchange(NodeAddress target, std::vector<std::uint8_t> bytes,
                                                               bool finish = true) {
    auto conn = co_await endpoint.connect(to_net(target), std::string(tavro_alpn));
    if (!conn) co_return std::unexpected(from_net(conn.error()));
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(from_net(stream.error()));
    if (!bytes.empty()) {
      if (auto w = co_await stream->write_all(bytes); !w) co_return std::unexpected(from_net(w.error()));
    }
    if (finish) (void)co_await stream->finish();
    std::vector<std::uint8_t> answer;
    for (;;) {
      auto got = co_await stream->read_some(std::size_t{65536});
      if (!got) {
        if (got.error().kind == net::NetErrorKind::end_of_stream) co_return answer;
        co_return std::unexpected(from_net(got.error()));
      }
      answer.insert(answer.end(), got->begin(), got->end());
    }
  }
};

std::vector<std::uint8_t> frame_of(const Request& r) { return frame_bytes(encode(r)).value(); }
std::vector<std::uint8_t> frame_of(const Response& r) { return frame_bytes(encode(r)).value(); }

// Pairs b with a through a code made by a.
PairedPeer pair_nodes(NodeTest& t, TestNode& a, TestNode& b) {
  auto code = t.run(make_code(a.node, a.pending_secrets)).value();
  auto paired = t.run(pair(b.node, code.code));
  EXPECT_TRUE(paired) << paired.error().text();
  return *paired;
}

TEST_F(NodeTest, PairingByCodeStoresBothSidesAndRaisesPeerPaired) {
  auto& a = make_node("Alpha");
  auto& b = make_node("  Beta  ");
  auto code = run(make_code(a.node, a.pending_secrets));
  ASSERT_TRUE(code) << code.error().text();
  auto paired = run(pair(b.node, "  " + code->code + "\n"));
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->id, a.id());
  EXPECT_EQ(paired->device, (DeviceInfo{"Alpha", DeviceKind::Linux}));

  ASSERT_TRUE(wait_for([&] { return a.node->peers().is_paired(b.id()); }));
  auto on_a = a.node->peers().get(b.id());
  EXPECT_EQ(on_a->device.name, "Beta");  // normalised by the acceptor
  EXPECT_EQ(on_a->addr.id, b.id());
  EXPECT_FALSE(on_a->addr.addrs.empty());
  EXPECT_TRUE(b.node->peers().is_paired(a.id()));
  ASSERT_TRUE(wait_for([&] { return !events_of<CoreEvent::PeerPaired>(a).empty(); }));
  EXPECT_EQ(events_of<CoreEvent::PeerPaired>(b).size(), 1u);

  // Both ends reload what they saved.
  EXPECT_EQ(PeerStore::load(a.dir.path / "peers.json").value()->list(), a.node->peers().list());
}

TEST_F(NodeTest, CodesAreSingleUseAndExpire) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  auto& c = make_node("C");
  auto first = run(make_code(a.node, a.pending_secrets)).value();
  auto second = run(make_code(a.node, a.pending_secrets)).value();

  // Both live codes work; using one does not consume the other.
  ASSERT_TRUE(run(pair(b.node, second.code)));
  ASSERT_TRUE(run(pair(c.node, first.code)));

  test::LogCapture log;
  a.drain();
  auto again = run(pair(c.node, first.code));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "pairing code is invalid or expired");
  ASSERT_TRUE(wait_for([&] { return !events_of<CoreEvent::RequestRefused>(a).empty(); }));
  EXPECT_TRUE(log.contains("warning pairing attempt with invalid secret remote=" + c.id().to_string()));

  auto late = run(make_code(a.node, a.pending_secrets)).value();
  a.clock_offset_s->store(601);
  auto expired = run(pair(b.node, late.code));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "pairing code is invalid or expired");
}

TEST_F(NodeTest, OwnCodeIsRefusedWithoutConnecting) {
  auto& a = make_node("A");
  auto code = run(make_code(a.node, a.pending_secrets)).value();
  auto result = run(pair(a.node, code.code));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cannot pair a device with itself");
  EXPECT_EQ(a.node->endpoint().connection_count(), 0u);
  EXPECT_EQ(run(pair(a.node, "TAVRO2:ABC")).error().text(), "That isn't a Tavro pairing code.");
}

TEST_F(NodeTest, AcceptorTrustsOnlyTheConnectedIdentityAndNormalisesNames) {
  auto& a = make_node("A");
  auto client = RawClient::make();
  struct Case {
    std::string name;
    std::string stored;
    bool foreign_addr;
  };
  const Case cases[] = {
      {std::string(100, 'n'), std::string(64, 'n'), true},
      {"", "Unnamed device", false},
  };
  auto other = make_node("Other").id();
  for (const auto& c : cases) {
    auto code = run(make_code(a.node, a.pending_secrets)).value();
    auto ticket = parse_code(code.code).value();
    NodeAddress claimed{c.foreign_addr ? other : client.id(),
                        {TransportAddress{TransportAddress::Ip{SocketAddress{SocketAddress::Family::V4, {127, 0, 0, 9}, 1}}}}};
    Request pair_request{Request::Pair{ticket.secret, DeviceInfo{c.name, DeviceKind::Iphone}, claimed}};
    auto answer = run(client.exchange(a.node->address(), frame_of(pair_request)));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, frame_of(Response{Response::Paired{a.node->device()}}));
    auto stored = a.node->peers().get(client.id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device, (DeviceInfo{c.stored, DeviceKind::Iphone}));
    EXPECT_EQ(stored->addr.id, client.id());
    EXPECT_EQ(stored->addr.addrs.empty(), c.foreign_addr);
  }
  EXPECT_EQ(a.node->peers().list().size(), 1u);  // re-pairing kept one entry
}

TEST_F(NodeTest, RequestsFromUnpairedOrMalformedAreRefused) {
  auto& a = make_node("A");
  auto client = RawClient::make();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> answer;
  };
  const Case cases[] = {
      {"unpaired content", frame_of(Request{Request::Content{ContentKind::Text, "hi"}}),
       frame_of(Response{Response::Rejected{ErrorCode::NotPaired}})},
      {"unpaired offer", frame_of(Request{Request::FileOffer{{}, "a.txt", 1, {}, false}}),
       frame_of(Response{Response::Rejected{ErrorCode::NotPaired}})},
      {"variant 3", {0, 0, 0, 1, 3}, frame_of(Response{Response::Rejected{ErrorCode::BadRequest}})},
      {"oversized frame", {0, 0x20, 0, 1}, frame_of(Response{Response::Rejected{ErrorCode::BadRequest}})},
      {"stream ends early", {0, 0, 0, 9, 1}, frame_of(Response{Response::Rejected{ErrorCode::BadRequest}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(client.exchange(a.node->address(), c.sent));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.answer);
  }
  auto refused = events_of<CoreEvent::RequestRefused>(a);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].peer, client.id());
  EXPECT_EQ(refused[0].reason, ErrorCode::NotPaired);
}

// A node answers each kind of request through what was installed for it; a
// kind with nothing installed is refused.
TEST_F(NodeTest, RequestsOfAKindNothingServesAreRefused) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  auto& newcomer = make_node("C");
  pair_nodes(*this, a, b);
  const auto code = run(make_code(a.node, a.pending_secrets)).value();
  const std::filesystem::path file = b.dir.path / "note.txt";
  std::ofstream(file) << "never read";
  struct Case {
    const char* failure;  // a's, for its log
    ErrorCode refusal;    // what the sender reads
    std::function<void(TestNode&)> uninstall;
    std::function<Result<void>()> send;
  };
  const Case cases[] = {
      {"no pairing is running", ErrorCode::InvalidPairingSecret,
       [](TestNode& n) { n.node->set_handler(PairHandler{}); },
       [&]() -> Result<void> {
         auto paired = run(pair(newcomer.node, code.code));
         if (!paired) return std::unexpected(paired.error());
         return {};
       }},
      {"no content receiver is running", ErrorCode::BadRequest,
       [](TestNode& n) { n.node->set_handler(ContentHandler{}); },
       [&] { return run(send_text(b.node, a.id().to_string(), "hi", false)); }},
      {"no file receiver is running", ErrorCode::StorageError,
       [](TestNode& n) { n.node->set_handler(FileOfferHandler{}); },
       [&] { return run(send_file(b.node, a.id(), file, new_transfer_id(), false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    test::LogCapture log;
    c.uninstall(a);
    auto sent = c.send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.refusal);
    EXPECT_TRUE(wait_for([&] {
      for (auto& l : log.lines())
        if (l.find(std::string("stream ended with error: ") + c.failure) != std::string::npos) return true;
      return false;
    }));
  }
  EXPECT_TRUE(events_of<CoreEvent::RequestRefused>(a).empty());
  EXPECT_FALSE(newcomer.node->peers().is_paired(a.id()));
}

TEST_F(NodeTest, SilentStreamIsDroppedAfterTheDeadline) {
  auto& a = make_node("A", [](NodeConfig& c) { c.request_deadline = 300ms; });
  auto client = RawClient::make();
  test::LogCapture log;
  spdlog::set_level(spdlog::level::debug);
  // Half a frame header and then silence (a stream that carried no byte at
  // all would never reach the node).
  auto answer = run(client.exchange(a.node->address(), {0, 0}, false));
  // Nothing is answered: the node drops the stream.
  EXPECT_TRUE(!answer || answer->empty());
  EXPECT_TRUE(wait_for([&] {
    for (auto& l : log.lines())
      if (l.find("stream ended with error: request timed out") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(NodeTest, ContentIsSentReceivedAndLimited) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  const std::string at_limit(max_content_bytes, 'x');
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), at_limit, false)));
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "  https://example.org/a  ", false)));
  ASSERT_TRUE(wait_for([&] { return a.node->peers().is_paired(b.id()); }));
  std::vector<CoreEvent::ContentReceived> got;
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : events_of<CoreEvent::ContentReceived>(a)) got.push_back(e);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].text.size(), max_content_bytes);
  EXPECT_EQ(got[0].peer, b.id());
  EXPECT_EQ(got[1].kind, ContentKind::Link);
  EXPECT_EQ(got[1].text, "  https://example.org/a  ");  // sent untrimmed

  const auto before = b.node->connections_opened();
  auto over = run(send_text(b.node, a.id().to_string(), at_limit + "y", false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "content is too large");
  EXPECT_EQ(run(send_text(b.node, "nope", "x", false)).error().text(), "Unknown device");
  auto stranger = make_node("S").id();
  EXPECT_EQ(run(send_text(b.node, stranger.to_string(), "x", false)).error().text(), "this device is not paired");
  EXPECT_EQ(b.node->connections_opened(), before);

  auto empty_clipboard = run(send_clipboard(b.node, a.id().to_string(), [] { return std::optional<std::string>{}; }));
  EXPECT_EQ(empty_clipboard.error().text(), "Your clipboard is empty.");
  ASSERT_TRUE(run(send_clipboard(b.node, a.id().to_string(), [] { return std::optional<std::string>{"clip"}; })));
}

TEST_F(NodeTest, ConnectionsAreReusedAndReplacedWhenClosed) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  // Pairing left its connection in b's cache: the sends reuse it.
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "one", false)));
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "two", false)));
  EXPECT_EQ(b.node->connections_opened(), 0u);

  auto cached = run(b.node->connect(a.id())).value();
  cached.close(0, "test");
  ASSERT_TRUE(wait_for([&] { return cached.is_closed(); }));
  auto third = run(send_text(b.node, a.id().to_string(), "three", false));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(b.node->connections_opened(), 1u);
}

// A paired device whose socket is there but never answers (a stopped
// process) keeps a connection attempt waiting for its handshake's end; sends
// to another device meanwhile take their usual few milliseconds.
TEST_F(NodeTest, ADeviceThatDoesNotAnswerHoldsUpNoSendToAnother) {
  auto& x = make_node("X");
  auto& y = make_node("Y");
  pair_nodes(*this, y, x);
  asio::io_context silent_io;
  asio::ip::udp::socket silent(silent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<std::uint8_t, 32> z_key{};
  std::array<std::uint8_t, 64> z_secret{};
  crypto_sign_keypair(z_key.data(), z_secret.data());
  const PeerId z{z_key};
  const SocketAddress z_socket{SocketAddress::Family::V4, {127, 0, 0, 1}, silent.local_endpoint().port()};
  ASSERT_TRUE(x.node->peers().upsert(PairedPeer{
      z, DeviceInfo{"Z", DeviceKind::Linux}, NodeAddress{z, {TransportAddress{TransportAddress::Ip{z_socket}}}}, 1}));

  auto dial = [](std::shared_ptr<Node> node, PeerId peer) -> asio::awaitable<bool> {
    co_return (co_await node->connect(peer)).has_value();
  };
  auto dial_z = start_task(dial(x.node, z));
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto sent = run(send_text(x.node, y.id().to_string(), "to y " + std::to_string(i), false));
    ASSERT_TRUE(sent) << sent.error().text();
    took.push_back(std::chrono::steady_clock::now() - started);
  }
  // Every send finished while the attempt on Z still waited.
  EXPECT_EQ(dial_z.wait_for(0s), std::future_status::timeout);
  std::ranges::sort(took);
  std::printf("sends to Y while dialling Z: median %.1f ms, slowest %.1f ms\n",
              std::chrono::duration<double, std::milli>(took[took.size() / 2]).count(),
              std::chrono::duration<double, std::milli>(took.back()).count());
}

// A text whose answer never came is told as "may have arrived" and goes
// again under the same id; once it was answered, the same text is a new one.
TEST_F(NodeTest, ATextSentAgainAfterAnUnknownOutcomeKeepsItsId) {
  auto& a = make_node("A");
  auto& b = make_node("B", [](NodeConfig& c) { c.answer_deadline = 300ms; });
  pair_nodes(*this, a, b);
  struct Seen {
    std::mutex lock;
    std::vector<std::optional<ContentId>> ids;
  };
  auto seen = std::make_shared<Seen>();
  // Takes the first request in and never answers it; answers the others.
  a.node->set_handler(ContentHandler([seen](std::shared_ptr<Node> node, PeerId, Request::Content content,
                                            std::shared_ptr<QuicStream> io) -> asio::awaitable<Result<void>> {
    bool first = false;
    {
      std::lock_guard guard(seen->lock);
      first = seen->ids.empty();
      seen->ids.push_back(content.id);
    }
    if (!first) {
      Response ok{Response::Ok{}};
      co_return co_await answer(*io, ok);
    }
    asio::steady_timer idle(co_await asio::this_coro::executor);
    while (!node->is_closing()) {
      idle.expires_after(20ms);
      co_await idle.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  }));

  auto unknown = run(send_text(b.node, a.id().to_string(), "same words", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "may have arrived: peer did not answer");
  EXPECT_EQ(unknown.error().failure_kind(), FailureKind::unconfirmed);
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "same words", false)));
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "same words", false)));
  std::lock_guard guard(seen->lock);
  ASSERT_EQ(seen->ids.size(), 3u);
  ASSERT_TRUE(seen->ids[0] && seen->ids[2]);
  EXPECT_EQ(seen->ids[1], seen->ids[0]);
  EXPECT_NE(seen->ids[2], seen->ids[1]);
}

// The receiver stores an id it answered once only; texts without an id, or
// with another, each arrive.
TEST_F(NodeTest, ATextThatCameBeforeIsAnsweredAndNotStoredTwice) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  ContentId one{};
  one.fill(1);
  ContentId two{};
  two.fill(2);
  for (const std::optional<ContentId>& id : {std::optional(one), std::optional(one), std::optional(two),
                                             std::optional<ContentId>{}, std::optional<ContentId>{}}) {
    auto sent = run(b.node->request(a.id(), Request::Content{ContentKind::Text, "hi", id}));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // A last text marks the end: everything before it has been raised by then.
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "last", false)));
  std::vector<std::string> arrived;
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : events_of<CoreEvent::ContentReceived>(a)) arrived.push_back(e.text);
    return !arrived.empty() && arrived.back() == "last";
  }));
  EXPECT_EQ(arrived, (std::vector<std::string>{"hi", "hi", "hi", "hi", "last"}));
}

// The ids of texts that arrived are kept in a file: a receiver started anew
// on it (its memory read back) still knows them, and forgets those older
// than the memory's window; an unreadable file costs the memory only.
TEST_F(NodeTest, TheIdsOfTextsThatArrivedOutliveTheReceiversMemory) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  const auto kept = a.dir.path / "received-texts.json";
  ContentId one{};
  one.fill(1);
  ContentId two{};
  two.fill(2);
  auto send = [&](const char* text, ContentId id) {
    auto sent = run(b.node->request(a.id(), Request::Content{ContentKind::Text, text, id}));
    ASSERT_TRUE(sent) << sent.error().text();
  };
  auto arrived_until_last = [&] {
    EXPECT_TRUE(run(send_text(b.node, a.id().to_string(), "last", false)));
    std::vector<std::string> arrived;
    EXPECT_TRUE(wait_for([&] {
      for (const auto& e : events_of<CoreEvent::ContentReceived>(a)) arrived.push_back(e.text);
      return !arrived.empty() && arrived.back() == "last";
    }));
    arrived.pop_back();
    return arrived;
  };

  install_content_receiver(a.node, kept);
  send("first", one);
  EXPECT_EQ(arrived_until_last(), std::vector<std::string>{"first"});
  ASSERT_TRUE(std::filesystem::exists(kept));

  install_content_receiver(a.node, kept);  // as after a restart
  send("first again", one);
  send("second", two);
  EXPECT_EQ(arrived_until_last(), std::vector<std::string>{"second"});

  // Remembered two hours ago: forgotten.
  auto saved = nlohmann::json::parse(read_file_if_exists(kept).value().value());
  for (auto& entry : saved) entry["at"] = entry["at"].get<std::int64_t>() - 2 * 3600 * 1000;
  ASSERT_TRUE(replace_file(kept, saved.dump()));
  install_content_receiver(a.node, kept);
  send("first once more", one);
  EXPECT_EQ(arrived_until_last(), std::vector<std::string>{"first once more"});

  ASSERT_TRUE(replace_file(kept, "{not json"));
  install_content_receiver(a.node, kept);
  send("second again", two);
  EXPECT_EQ(arrived_until_last(), std::vector<std::string>{"second again"});
}

// A paired device that connects shows itself (what waits for it may go);
// a stranger that connects does not.
TEST_F(NodeTest, AConnectionFromAPairedDeviceTellsThatItIsSeen) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  auto stranger = RawClient::make();
  (void)run(stranger.exchange(a.node->address(), {}));
  auto drop = [](std::shared_ptr<Node> node, PeerId peer) -> asio::awaitable<bool> {
    co_await node->drop_connection(peer, 0, "anew");
    co_return true;
  };
  ASSERT_TRUE(run(drop(b.node, a.id())));
  ASSERT_TRUE(run(send_text(b.node, a.id().to_string(), "hi", false)));
  std::vector<PeerId> seen;
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : events_of<CoreEvent::PeerSeen>(a)) seen.push_back(e.peer);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<PeerId>{b.id()});
}

TEST_F(NodeTest, EachSideKnowsHowThePeerIsReachedNowAndItsRoundTrip) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  EXPECT_EQ(b.node->current_path(a.id()).route, PeerPath::Route::not_connected);
  pair_nodes(*this, a, b);
  // Both ends of the pairing connection, straight over loopback, measured.
  for (auto [node, peer] : {std::pair{b.node, a.id()}, {a.node, b.id()}}) {
    auto path = node->current_path(peer);
    EXPECT_EQ(path.route, PeerPath::Route::direct);
    ASSERT_TRUE(path.rtt);
    EXPECT_GT(path.rtt->count(), 0);
    EXPECT_LT(*path.rtt, 10s);
  }
  auto cached = run(b.node->connect(a.id())).value();
  cached.close(0, "test");
  ASSERT_TRUE(wait_for([&] { return b.node->current_path(a.id()).route == PeerPath::Route::not_connected; }));
  EXPECT_FALSE(b.node->current_path(a.id()).rtt);
  ASSERT_TRUE(wait_for([&] { return a.node->current_path(b.id()).route == PeerPath::Route::not_connected; }));
  // The newest connection's path stays known for the page's picture.
  EXPECT_EQ(b.node->last_path_relayed(a.id()), false);
}

TEST_F(NodeTest, UnpairForgetsAndTheOtherSideIsRefused) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  pair_nodes(*this, a, b);
  ASSERT_TRUE(wait_for([&] { return a.node->peers().is_paired(b.id()); }));
  ASSERT_TRUE(run(unpair(a.node, b.id())));
  EXPECT_FALSE(a.node->peers().is_paired(b.id()));
  auto refused = run(send_text(b.node, a.id().to_string(), "hi", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this device is not paired");
  EXPECT_EQ(run(send_text(a.node, b.id().to_string(), "hi", false)).error().text(), "this device is not paired");
  // Unpairing someone unknown writes nothing and succeeds.
  std::filesystem::remove(a.dir.path / "peers.json");
  ASSERT_TRUE(run(unpair(a.node, b.id())));
  EXPECT_FALSE(std::filesystem::exists(a.dir.path / "peers.json"));
}

TEST(ContentKind, ChosenFromTheTrimmedText) {
  struct Case {
    const char* text;
    bool clipboard;
    ContentKind kind;
  };
  const Case cases[] = {
      {"https://a.b/c d", false, ContentKind::Text},
      {"  https://a.b/c  ", false, ContentKind::Link},
      {"HTTPS://A.B", false, ContentKind::Text},
      {"http://", false, ContentKind::Link},
      {"https://a.b", true, ContentKind::Clipboard},
      {"", false, ContentKind::Text},
      {"ftp://a", false, ContentKind::Text},
      {"https://a\u00a0b", false, ContentKind::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_content_kind(c.text, c.clipboard), c.kind) << c.text;
}

TEST_F(NodeTest, ACodeWaitsForTheRelayOnlyAWhileAndThenListsWhatIsKnown) {
  // A relay nobody answers at: the code comes after the wait, without it.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto& a = make_node("Alpha", [port](NodeConfig& c) {
    c.relays = {"https://127.0.0.1:" + std::to_string(port) + "/"};
    c.relay_wait = 500ms;
  });
  auto started = std::chrono::steady_clock::now();
  auto code = run(make_code(a.node, a.pending_secrets));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_GE(took, 500ms);
  auto ticket = parse_code(code->code).value();
  EXPECT_FALSE(ticket.addr.addrs.empty());
  for (const auto& address : ticket.addr.addrs)
    EXPECT_FALSE(std::holds_alternative<TransportAddress::Relay>(address.value));
}

}  // namespace
}  // namespace tavro
