// A sender facing a receiver that stops answering: every wait ends, with a
// reason, and a cancel always works; a receiver that is busy with our
// earlier transfers is waited for.

#include <gtest/gtest.h>

#include <fstream>

#include "core/pairing/pairing.hpp"
#include "core/node/transfer_id.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::NodeTest;
using test::TestNode;
using test::wait_for;
using namespace std::chrono_literals;

// Takes offers and then falls silent: with `accept` it answers Accept and
// reads what comes, else it answers nothing. It holds the stream open until
// its node closes, so the sender sees silence, not a closed stream.
FileOfferHandler silent_receiver(bool accept, std::shared_ptr<std::atomic<int>> offers) {
  return [accept, offers](std::shared_ptr<Node> node, PeerId, Request::FileOffer,
                          std::shared_ptr<QuicStream> io) -> asio::awaitable<Result<void>> {
    ++*offers;
    if (accept) {
      if (auto written = co_await write_message(*io, Response{Response::Accept{0}}); !written) co_return written;
      std::vector<std::uint8_t> sink(64 * 1024);
      for (;;) {
        auto read = co_await io->stream.read_some(std::span<std::uint8_t>(sink));
        if (!read || *read == 0) break;
      }
    }
    asio::steady_timer idle(co_await asio::this_coro::executor);
    while (!node->is_closing()) {
      idle.expires_after(20ms);
      co_await idle.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  };
}

struct TransferStallTest : NodeTest {
  TestNode* receiver = nullptr;
  TestNode* sender = nullptr;
  std::shared_ptr<std::atomic<int>> offers = std::make_shared<std::atomic<int>>(0);

  void start(std::function<void(NodeConfig&)> receiver_config, std::function<void(NodeConfig&)> sender_config) {
    receiver = &make_node("Receiver", std::move(receiver_config));
    sender = &make_node("Sender", std::move(sender_config));
    auto code = run(make_code(receiver->node, receiver->pending_secrets)).value();
    ASSERT_TRUE(run(pair(sender->node, code.code)));
    ASSERT_TRUE(wait_for([&] { return receiver->node->peers().is_paired(sender->id()); }));
  }
  fs::path file(const std::string& name, std::uint64_t size) {
    const fs::path path = sender->dir.path / name;
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
    return path;
  }
};

TEST_F(TransferStallTest, ASilentReceiverEndsTheSendWithItsReason) {
  // Silent after the whole file went out, the receiver may have stored it:
  // the sender says so instead of calling it failed.
  struct Case {
    bool accepts;
    const char* reason;
    FailureKind kind;
  };
  for (const Case& c : {Case{false, "peer did not answer the offer", FailureKind::timed_out},
                        Case{true, "may have arrived: peer did not confirm the file", FailureKind::unconfirmed}}) {
    SCOPED_TRACE(c.reason);
    *offers = 0;
    start({}, [](NodeConfig& config) {
      config.answer_deadline = 300ms;
      config.transfer_idle_limit = 300ms;
    });
    receiver->node->set_handler(silent_receiver(c.accepts, offers));
    const TransferId id = new_transfer_id();
    auto outcome = run(send_file(sender->node, receiver->id(), file("quiet.bin", 100'000), id, false));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.reason);
    EXPECT_EQ(offers->load(), 1);
    auto failed = sender->all_of<CoreEvent::TransferFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].id, id);
    EXPECT_EQ(failed[0].message, c.reason);
    EXPECT_EQ(failed[0].kind, c.kind);
    EXPECT_FALSE(sender->node->cancel_transfer(id)) << "the ended transfer left the transfer map";
  }
}

TEST_F(TransferStallTest, ACancelEndsASendWhoseOfferIsNotAnswered) {
  start({}, {});
  receiver->node->set_handler(silent_receiver(false, offers));
  const TransferId id = new_transfer_id();
  auto future = start_task(send_file(sender->node, receiver->id(), file("waiting.bin", 10), id, false));
  ASSERT_TRUE(wait_for([&] { return offers->load() == 1; }));
  EXPECT_TRUE(sender->node->cancel_transfer(id));
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "transfer was cancelled");
  EXPECT_EQ(outcome.error().failure_kind(), FailureKind::cancelled);
  EXPECT_TRUE(sender->all_of<CoreEvent::TransferStarted>().empty());
}

TEST_F(TransferStallTest, AnOfferWaitingBehindOurRunningTransferIsNotGivenUp) {
  // One turn at the receiver, a lossy link, and a sender that gives an
  // unanswered offer up after two seconds of quiet: the second file waits for
  // the first, which runs all along, for several seconds.
  start([](NodeConfig& config) { config.incoming_transfers_per_peer = 1; },
        [](NodeConfig& config) {
          config.answer_deadline = 1s;
          config.transfer_idle_limit = 1s;
          config.test.faults.drop = 0.2;
          config.test.faults.seed = 11;
        });
  const TransferId first = new_transfer_id();
  auto large = start_task(send_file(sender->node, receiver->id(), file("large.bin", 32ull << 20), first, false));
  ASSERT_TRUE(wait_for([&] { return !sender->all_of<CoreEvent::TransferStarted>().empty(); }));
  const TransferId second = new_transfer_id();
  auto small = run(send_file(sender->node, receiver->id(), file("small.bin", 1000), second, false));
  EXPECT_TRUE(small) << small.error().text();
  EXPECT_TRUE(large.get());
  EXPECT_TRUE(fs::exists(receiver->node->receive_folder() / "small.bin"));
  // The receiver took the second only once it had stored the first.
  ASSERT_TRUE(wait_for([&] { return receiver->all_of<CoreEvent::FileReceived>().size() == 2; }));
  std::vector<TransferId> order;
  for (const auto& e : receiver->all()) {
    if (auto* stored = std::get_if<CoreEvent::FileReceived>(&e.value)) order.push_back(stored->id);
    if (auto* started = std::get_if<CoreEvent::TransferStarted>(&e.value); started && started->id == second)
      order.push_back(second);
  }
  EXPECT_EQ(order, (std::vector<TransferId>{first, second, second}));
}

}  // namespace
}  // namespace tavro
