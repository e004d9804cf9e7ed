// Pairing a nearby device by comparing six digits, between real nodes on
// loopback; the users are played by the test, who confirm only digits that
// match what the other device shows.

#include "core/pairing/comparison.hpp"

#include <gtest/gtest.h>

#include "core/protocol/quic_stream.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

ComparisonNonce nonce_of(std::uint8_t b) {
  ComparisonNonce n{};
  n.fill(b);
  return n;
}

TEST(ComparisonDigits, SixDigitsFromBothKeysAndBothNonces) {
  PeerId i, r;
  i.bytes.fill(1);
  r.bytes.fill(2);
  const std::string base = comparison_digits(i, r, nonce_of(3), nonce_of(4));
  EXPECT_EQ(base.size(), 6u);
  EXPECT_TRUE(std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(comparison_digits(i, r, nonce_of(3), nonce_of(4)), base);
  EXPECT_NE(comparison_digits(r, i, nonce_of(3), nonce_of(4)), base);
  EXPECT_NE(comparison_digits(i, r, nonce_of(5), nonce_of(4)), base);
  EXPECT_NE(comparison_digits(i, r, nonce_of(3), nonce_of(5)), base);
  EXPECT_NE(comparison_commitment(i, r, nonce_of(3)), comparison_commitment(r, i, nonce_of(3)));
  EXPECT_NE(comparison_commitment(i, r, nonce_of(3)), comparison_commitment(i, r, nonce_of(4)));
}

struct ComparisonTest : NodeTest {
  std::map<const TestNode*, std::shared_ptr<Comparisons>> of;

  TestNode& device(const std::string& name) {
    auto& n = make_node(name);
    of[&n] = std::make_shared<Comparisons>();
    install_comparison(n.node, of[&n]);
    return n;
  }

  // The digits `n` shows for `peer`, once it shows them.
  std::optional<std::string> shown(TestNode& n, const PeerId& peer) {
    std::optional<std::string> digits;
    wait_for([&] {
      for (const auto& e : n.all_of<CoreEvent::ComparisonShown>())
        if (e.peer == peer) digits = e.digits;
      return digits.has_value();
    });
    return digits;
  }

  std::vector<CoreEvent::ComparisonEnded> ended(TestNode& n) { return n.all_of<CoreEvent::ComparisonEnded>(); }
};

TEST_F(ComparisonTest, MatchingDigitsConfirmedOnBothSidesPairBoth) {
  auto& a = device("Alpha");
  auto& b = device("Beta");
  auto& c = device("Gamma");
  of[&a]->offering = true;
  auto pairing = start_task(pair_by_comparison(b.node, of[&b], a.node->address()));
  auto on_a = shown(a, b.id());
  auto on_b = shown(b, a.id());
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(*on_a, *on_b);
  // One comparison at a time: a third device is turned away meanwhile.
  auto third = run(pair_by_comparison(c.node, of[&c], a.node->address()));
  EXPECT_EQ(third.error().text(), "the other device does not offer to pair by comparing digits now");

  EXPECT_TRUE(of[&a]->answer(b.id(), true));
  EXPECT_FALSE(of[&a]->answer(c.id(), true));  // not the one running
  EXPECT_TRUE(of[&b]->answer(a.id(), true));
  auto paired = pairing.get();
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->device.name, "Alpha");
  EXPECT_TRUE(b.node->peers().is_paired(a.id()));
  ASSERT_TRUE(wait_for([&] { return a.node->peers().is_paired(b.id()); }));
  EXPECT_EQ(a.node->peers().get(b.id())->device.name, "Beta");
  EXPECT_FALSE(a.node->peers().is_paired(c.id()));
  ASSERT_TRUE(wait_for([&] { return !ended(a).empty() && !ended(b).empty(); }));
  EXPECT_TRUE(ended(a).front().paired);
  EXPECT_TRUE(ended(b).front().paired);
  EXPECT_EQ(a.all_of<CoreEvent::PeerPaired>().size(), 1u);

  // The pairing works: a's content reaches b.
  ASSERT_TRUE(run(a.node->request(b.id(), Request::Content{ContentKind::Text, "hi"})));
}

TEST_F(ComparisonTest, ARefusalOnEitherSidePairsNobody) {
  struct Case {
    bool responder_says;
    bool initiator_says;
    const char* initiator_error;
  };
  for (const Case& c :
       {Case{false, true, "pairing was not confirmed on Alpha"}, Case{true, false, "pairing was not confirmed"},
        Case{false, false, "pairing was not confirmed"}}) {
    SCOPED_TRACE(std::string(c.initiator_error) + (c.responder_says ? " responder yes" : " responder no"));
    auto& a = device("Alpha");
    auto& b = device("Beta");
    of[&a]->offering = true;
    auto pairing = start_task(pair_by_comparison(b.node, of[&b], a.node->address()));
    ASSERT_TRUE(shown(a, b.id()) && shown(b, a.id()));
    of[&a]->answer(b.id(), c.responder_says);
    of[&b]->answer(a.id(), c.initiator_says);
    auto outcome = pairing.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.initiator_error);
    ASSERT_TRUE(wait_for([&] { return !ended(a).empty() && !ended(b).empty(); }));
    EXPECT_FALSE(ended(a).front().paired);
    EXPECT_FALSE(ended(b).front().paired);
    EXPECT_FALSE(a.node->peers().is_paired(b.id()));
    EXPECT_FALSE(b.node->peers().is_paired(a.id()));
  }
}

TEST_F(ComparisonTest, OnlyWhileOffered) {
  auto& a = device("Alpha");
  auto& b = device("Beta");
  auto outcome = run(pair_by_comparison(b.node, of[&b], a.node->address()));
  EXPECT_EQ(outcome.error().text(), "the other device does not offer to pair by comparing digits now");
  EXPECT_EQ(run(pair_by_comparison(b.node, of[&b], b.node->address())).error().text(),
            "cannot pair a device with itself");
  EXPECT_TRUE(a.all_of<CoreEvent::ComparisonShown>().empty());
}

TEST_F(ComparisonTest, ADeviceInTheMiddleIsCaughtByTheDigits) {
  // b means to pair with a, but reaches m, which announced a's name; m
  // pairs onward with a under its own key, passing the names along.
  auto& a = device("Alpha");
  auto& b = device("Beta");
  auto& m = device("Alpha");
  auto onward = std::make_shared<Comparisons>();
  of[&a]->offering = true;
  of[&m]->offering = true;
  auto b_to_m = start_task(pair_by_comparison(b.node, of[&b], m.node->address()));
  ASSERT_TRUE(shown(m, b.id()));
  auto m_to_a = start_task(pair_by_comparison(m.node, onward, a.node->address()));
  auto on_b = shown(b, m.id());
  auto on_a = shown(a, m.id());
  ASSERT_TRUE(on_b && on_a);
  // Each nonce was committed to before the other was seen, so m could not
  // steer either side's digits towards the other's.
  EXPECT_NE(*on_b, *on_a);
  // The users compare and refuse; m says yes to both.
  of[&b]->answer(m.id(), *on_b == *on_a);
  of[&a]->answer(m.id(), *on_a == *on_b);
  of[&m]->answer(b.id(), true);
  onward->answer(a.id(), true);
  EXPECT_FALSE(b_to_m.get());
  EXPECT_FALSE(m_to_a.get());
  EXPECT_TRUE(b.node->peers().list().empty());
  EXPECT_TRUE(a.node->peers().list().empty());
  ASSERT_TRUE(wait_for([&] { return !ended(a).empty() && !ended(b).empty(); }));
  EXPECT_FALSE(ended(a).front().paired);
  EXPECT_FALSE(ended(b).front().paired);
}

// Opens a stream from `from` to `to` and sends a Compare with `commitment`
// and then a Reveal with `nonce`; returns the answers it got.
asio::awaitable<std::vector<Response>> raw_comparison(std::shared_ptr<Node> from, NodeAddress to, Commitment commitment,
                                                      ComparisonNonce nonce) {
  std::vector<Response> got;
  auto connection = co_await from->endpoint().connect(to_net(to), std::string(tavro_alpn));
  if (!connection) co_return got;
  auto stream = co_await connection->open_bi();
  if (!stream) co_return got;
  QuicStream io{std::move(*stream)};
  // Named, not temporaries inside co_await: g++ 12 may destroy those twice.
  const Request compare{Request::Compare{commitment, from->device(), from->address()}};
  (void)co_await write_message(io, compare);
  auto first = co_await read_response(io);
  if (!first) co_return got;
  got.push_back(*first);
  if (!std::holds_alternative<Response::Committed>(first->value)) co_return got;
  const Request reveal{Request::Reveal{nonce}};
  (void)co_await write_message(io, reveal);
  auto second = co_await read_response(io);
  if (second) got.push_back(*second);
  co_return got;
}

TEST_F(ComparisonTest, AReplayedCommitmentFails) {
  auto& a = device("Alpha");
  auto& b = device("Beta");
  auto& m = device("Mallory");
  of[&a]->offering = true;
  const auto nonce = nonce_of(7);
  const auto commitment = comparison_commitment(b.id(), a.id(), nonce);

  // b's own commitment and nonce hold: a shows digits (and the comparison
  // then runs out unconfirmed).
  auto first = run(raw_comparison(b.node, a.node->address(), commitment, nonce));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Response::Revealed>(first[1].value));
  of[&a]->answer(b.id(), false);
  ASSERT_TRUE(wait_for([&] { return ended(a).size() == 1; }));

  // The same commitment again, from b or from a device that overheard it
  // (whose key it does not bind), is refused before any digits show.
  for (TestNode* sender : {&b, &m}) {
    auto again = run(raw_comparison(sender->node, a.node->address(), commitment, nonce));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Response::Rejected>(again[0].value));
  }
  // A fresh commitment bound to b's key, revealed by m, does not hold.
  auto stolen =
      run(raw_comparison(m.node, a.node->address(), comparison_commitment(b.id(), a.id(), nonce_of(8)), nonce_of(8)));
  ASSERT_EQ(stolen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Response::Rejected>(stolen[1].value));
  ASSERT_TRUE(wait_for([&] { return ended(a).size() == 4; }));
  EXPECT_EQ(ended(a)[1].message, "a commitment was used again");
  EXPECT_EQ(ended(a)[3].message, "the other device's digits do not hold");
  EXPECT_EQ(a.all_of<CoreEvent::ComparisonShown>().size(), 1u);
  EXPECT_TRUE(a.node->peers().list().empty());
}

}  // namespace
}  // namespace tavro::test
