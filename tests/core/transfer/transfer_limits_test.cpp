// What other devices can make a receiver hold, and what a sender is told
// when its send cannot even start.

#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/pairing/pairing.hpp"
#include "core/files/receive_paths.hpp"
#include "core/node/transfer_id.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::NodeTest;
using test::TestNode;
using test::wait_for;
using namespace std::chrono_literals;

// Descriptors of this process open on `path`.
int open_descriptors_on(const fs::path& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) ++count;
  }
  return count;
}

// An offer that is accepted and then never sent a byte. The stream stays
// open in `held` so the receiver sees silence, not a closed stream.
struct StalledOffers {
  std::mutex lock;
  std::vector<std::shared_ptr<QuicStream>> held;
  std::atomic<int> accepted{0};
  std::vector<Response> answers;
};

// True once answered.
asio::awaitable<bool> stalled_offer(std::shared_ptr<Node> from, PeerId to, Request::FileOffer offer,
                                    std::shared_ptr<StalledOffers> out) {
  auto connection = co_await from->connect(to);
  if (!connection) co_return false;
  auto stream = co_await connection->open_bi();
  if (!stream) co_return false;
  auto io = std::make_shared<QuicStream>(QuicStream{std::move(*stream)});
  {
    std::lock_guard guard(out->lock);
    out->held.push_back(io);
  }
  Request request{std::move(offer)};
  if (!co_await write_message(*io, request)) co_return false;
  auto answer = co_await read_response(*io);
  if (!answer) co_return false;
  std::lock_guard guard(out->lock);
  out->answers.push_back(*answer);
  if (std::holds_alternative<Response::Accept>(answer->value)) ++out->accepted;
  co_return true;
}

Request::FileOffer offer_of(const std::string& name, std::uint8_t key) {
  Request::FileOffer offer{new_transfer_id(), name, 10, {}, false};
  offer.resume_key[0] = key;
  return offer;
}

struct TransferLimitsTest : NodeTest {
  TestNode* receiver = nullptr;
  TestNode* sender = nullptr;

  void start(std::function<void(NodeConfig&)> adjust) {
    receiver = &make_node("Receiver", std::move(adjust));
    sender = &paired_sender("Sender");
  }
  TestNode& paired_sender(const std::string& name) {
    auto& node = make_node(name);
    auto code = run(make_code(receiver->node, receiver->pending_secrets)).value();
    EXPECT_TRUE(run(pair(node.node, code.code)));
    EXPECT_TRUE(wait_for([&] { return receiver->node->peers().is_paired(node.id()); }));
    return node;
  }
  std::optional<CoreEvent::TransferFailed> failure_of(const TransferId& id) {
    for (const auto& f : receiver->all_of<CoreEvent::TransferFailed>())
      if (f.id == id) return f;
    return std::nullopt;
  }
};

TEST_F(TransferLimitsTest, AnAcceptedOfferThatSendsNothingEndsAndLetsGoOfItsFile) {
  start([](NodeConfig& c) { c.transfer_idle_limit = 300ms; });
  auto offers = std::make_shared<StalledOffers>();
  const auto offer = offer_of("silent.bin", 1);
  asio::co_spawn(task_strand(pool.get_executor()), stalled_offer(sender->node, receiver->id(), offer, offers),
                 asio::detached);

  ASSERT_TRUE(wait_for([&] { return failure_of(offer.id).has_value(); }));
  EXPECT_EQ(failure_of(offer.id)->message, "nothing received for a while after 0 of 10 bytes");
  EXPECT_EQ(failure_of(offer.id)->kind, FailureKind::timed_out);
  EXPECT_EQ(offers->accepted.load(), 1);
  const fs::path partial = partial_file_path(receiver->node->receive_folder(), offer.resume_key, sender->id());
  EXPECT_EQ(open_descriptors_on(partial), 0);
  // It held nothing, so nothing of it is kept for a later offer.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial.parent_path()));
}

TEST_F(TransferLimitsTest, OneDeviceRunsOnlySoManyIncomingTransfersAndOthersAreUnaffected) {
  start([](NodeConfig& c) { c.incoming_transfers_per_peer = 2; });
  auto offers = std::make_shared<StalledOffers>();
  std::vector<Request::FileOffer> sent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    sent.push_back(offer_of("held" + std::to_string(i) + ".bin", static_cast<std::uint8_t>(10 + i)));
    asio::co_spawn(task_strand(pool.get_executor()), stalled_offer(sender->node, receiver->id(), sent.back(), offers),
                   asio::detached);
  }
  ASSERT_TRUE(wait_for([&] { return offers->accepted.load() == 2; }));

  // Another paired device is served while the first holds all of its turns.
  auto& other = paired_sender("Other");
  const fs::path file = other.dir.path / "note.txt";
  std::ofstream(file) << "still arrives";
  ASSERT_TRUE(run(send_file(other.node, receiver->id(), file, new_transfer_id(), false)));
  EXPECT_TRUE(fs::exists(receiver->node->receive_folder() / "note.txt"));

  // The third offer waits for a turn and gets one when a running one ends.
  EXPECT_EQ(offers->accepted.load(), 2);
  std::vector<TransferId> running;
  ASSERT_TRUE(wait_for([&] {
    running.clear();
    for (const auto& s : receiver->all_of<CoreEvent::TransferStarted>())
      if (s.peer == sender->id()) running.push_back(s.id);
    return running.size() == 2;
  }));
  EXPECT_TRUE(receiver->node->cancel_transfer(running[0]));
  ASSERT_TRUE(wait_for([&] { return offers->accepted.load() == 3; }));
}

TEST_F(TransferLimitsTest, AnOfferUnderTheIdOfARunningTransferIsRefusedAndLeavesItAlone) {
  start({});
  // One of the receiver's own transfers, whose id the sender has learnt.
  const TransferId ours = new_transfer_id();
  auto control = receiver->node->register_transfer(ours);
  ASSERT_TRUE(control);

  auto offers = std::make_shared<StalledOffers>();
  auto offer = offer_of("clash.bin", 20);
  offer.id = ours;
  ASSERT_TRUE(run(stalled_offer(sender->node, receiver->id(), offer, offers)));
  ASSERT_EQ(offers->answers.size(), 1u);
  EXPECT_EQ(debug_render(offers->answers[0]), "Rejected { reason: BadRequest }");

  EXPECT_TRUE(receiver->node->cancel_transfer(ours));
  EXPECT_TRUE(control->is_cancelled());
  for (const auto& e : receiver->all()) {
    if (auto* f = std::get_if<CoreEvent::TransferFailed>(&e.value)) {
      EXPECT_NE(f->id, ours);
    }
    if (auto* s = std::get_if<CoreEvent::TransferStarted>(&e.value)) {
      EXPECT_NE(s->id, ours);
    }
  }
  receiver->node->unregister_transfer(ours);
}

TEST_F(TransferLimitsTest, ABurstOfFilesReachesASubscriberThatFellFarBehind) {
  start({});
  // The receiver's subscription is not read until every file is stored:
  // about three events per file, well past the channel's capacity.
  constexpr int count = 400;
  std::vector<std::string> paths;
  fs::create_directories(sender->dir.path / "burst");
  for (int i = 0; i < count; ++i) {
    paths.push_back((sender->dir.path / "burst" / ("f" + std::to_string(i) + ".txt")).string());
    std::ofstream(paths.back()) << i;
  }
  ASSERT_TRUE(send_files(sender->node, receiver->id().to_string(), paths));
  auto stored = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator(receiver->node->receive_folder(), ec);
    return ec ? 0 : std::count_if(fs::begin(it), fs::end(it), [](const auto& e) { return e.is_regular_file(); });
  };
  auto failures = [&] {
    std::string text;
    for (TestNode* node : {sender, receiver})
      for (const auto& failed : node->all_of<CoreEvent::TransferFailed>()) text += "; failed: " + failed.message;
    return text;
  };
  // Each stored file is synced to disk, which behind other tests' large
  // writes can take a second apiece: fail on a stall, not on slow progress.
  for (auto seen = stored(); seen != count;) {
    ASSERT_TRUE(wait_for([&] { return stored() != seen; }, 60s))
        << seen << " of " << count << " files stored" << failures();
    seen = stored();
  }
  ASSERT_TRUE(wait_for([&] { return receiver->all_of<CoreEvent::FileReceived>().size() == count; }));
  ASSERT_TRUE(wait_for([&] { return sender->all_of<CoreEvent::TransferCompleted>().size() == count; }));
  EXPECT_EQ(receiver->all_of<CoreEvent::TransferStarted>().size(), static_cast<std::size_t>(count));
}

// A folder holding a file the archive cannot hold fails before anything
// is offered, as a transfer the user sees start and fail. The file is sparse.
TEST_F(TransferLimitsTest, AFolderThatCannotBePackedEndsAsAFailedTransfer) {
  start({});
  const fs::path folder = sender->dir.path / "Album";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "huge.bin").close();
  fs::resize_file(folder / "huge.bin", 5ull << 30);

  const TransferId id = new_transfer_id();
  auto outcome = run(send_path(sender->node, receiver->id(), folder, id));
  ASSERT_FALSE(outcome);
  const std::string reason = "Album/huge.bin is too large for the archive";
  EXPECT_EQ(outcome.error().text(), reason);
  auto started = sender->all_of<CoreEvent::TransferStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].id, id);
  EXPECT_EQ(started[0].name, "Album");
  EXPECT_TRUE(started[0].outgoing);
  auto failed = sender->all_of<CoreEvent::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, id);
  EXPECT_EQ(failed[0].message, reason);
  EXPECT_TRUE(receiver->all_of<CoreEvent::TransferStarted>().empty());
}

}  // namespace
}  // namespace tavro
