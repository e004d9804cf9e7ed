#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "core/base/path_text.hpp"
#include "core/files/blake3_hash.hpp"
#include "core/files/file_source.hpp"
#include "core/files/receive_paths.hpp"
#include "core/node/transfer_id.hpp"
#include "core/pairing/pairing.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/raw_offer.hpp"
#include "tests/support/small_disk.hpp"
#ifndef _WIN32
#include "tests/support/run_command.hpp"
#endif

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::NodeTest;
using test::raw_send;
using test::RawOffer;
using test::rerun_on_small_disk;
using test::TestNode;
using test::wait_for;
using namespace std::chrono_literals;

void write_random_file(const fs::path& path, std::size_t size, unsigned seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<char> data(size);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Digest digest_of(const fs::path& p) { return blake3_digest(file_bytes(p)); }

void make_sparse(const fs::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

struct TransferTest : NodeTest {
  TestNode* a = nullptr;  // receives
  TestNode* b = nullptr;  // sends
  void SetUp() override {
    a = &make_node("Receiver");
    b = &make_node("Sender");
    auto code = run(make_code(a->node, a->pending_secrets)).value();
    ASSERT_TRUE(run(pair(b->node, code.code)));
    ASSERT_TRUE(wait_for([&] { return a->node->peers().is_paired(b->id()); }));
  }
  fs::path receive() { return a->node->receive_folder(); }

  // A sender paired with `a` over a lossy link: its transfers stay slow, so
  // a test can act while data still flow, however busy the machine is.
  TestNode& slow_sender() {
    auto& slow = make_node("Slow", [](NodeConfig& c) {
      c.test.faults.drop = 0.2;
      c.test.faults.seed = 7;
    });
    auto code = run(make_code(a->node, a->pending_secrets)).value();
    EXPECT_TRUE(run(pair(slow.node, code.code)));
    EXPECT_TRUE(wait_for([&] { return a->node->peers().is_paired(slow.id()); }));
    return slow;
  }

  Result<void> send(const fs::path& path, bool clipboard = false, TransferId id = new_transfer_id()) {
    return run(send_file(b->node, a->id(), path, id, clipboard));
  }
  // The receiver's final event for `id`: its FileReceived path, or its failure message.
  std::variant<fs::path, std::string> received(const TransferId& id) {
    std::variant<fs::path, std::string> out;
    EXPECT_TRUE(wait_for([&] {
      for (const auto& e : a->all()) {
        if (auto* r = std::get_if<CoreEvent::FileReceived>(&e.value); r && r->id == id) return out = r->path, true;
        if (auto* f = std::get_if<CoreEvent::TransferFailed>(&e.value); f && f->id == id) return out = f->message, true;
      }
      return false;
    }));
    return out;
  }
  // The kind of the receiver's failure for `id`, once received() has seen it.
  std::optional<FailureKind> kind_received(const TransferId& id) {
    for (const auto& f : a->all_of<CoreEvent::TransferFailed>())
      if (f.id == id) return f.kind;
    return std::nullopt;
  }
};

TEST_F(TransferTest, EmptyFileArrivesEmptyWithOneProgress) {
  const fs::path file = b->dir.path / "empty.txt";
  std::ofstream(file).close();
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(send(file, false, id));
  auto got = received(id);
  ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<fs::path>(got), receive() / "empty.txt");
  EXPECT_EQ(fs::file_size(std::get<fs::path>(got)), 0u);
  auto progress = b->all_of<CoreEvent::TransferProgress>();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].transferred, 0u);
  EXPECT_EQ(progress[0].total, 0u);
  EXPECT_EQ(b->all_of<CoreEvent::TransferCompleted>().size(), 1u);
  EXPECT_FALSE(fs::exists(partial_folder(receive())));
}

TEST_F(TransferTest, SameNameThreeTimesGetsNumbered) {
  const fs::path file = b->dir.path / "photo.jpg";
  write_random_file(file, 100'000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(file));
  for (const char* name : {"photo.jpg", "photo (1).jpg", "photo (2).jpg"})
    EXPECT_EQ(digest_of(receive() / name), digest_of(file)) << name;
}

// A file whose answer was lost is sent again naming the attempt that may
// have stored it: a receiver that has it answers at once and keeps one copy.
// Named wrongly, or sent after it was confirmed, it is a new copy.
TEST_F(TransferTest, AFileSentAgainAfterAnUnknownOutcomeIsStoredOnce) {
  const fs::path file = b->dir.path / "report.pdf";
  write_random_file(file, 300'000, 4);
  const ResumeKey key = read_send_file_facts(file).value().resume_key;
  const Result<void> lost_answer = std::unexpected(unconfirmed(fail("connection closed").error()));
  const TransferId first = new_transfer_id();
  ASSERT_TRUE(send(file, false, first));
  ASSERT_TRUE(std::holds_alternative<fs::path>(received(first)));

  // The sender did not learn that the first arrived.
  b->node->note_send_outcome(a->id(), key, first, lost_answer);
  const TransferId again = new_transfer_id();
  auto outcome = send(file, false, again);
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto started = b->all_of<CoreEvent::TransferStarted>();
  ASSERT_EQ(started.back().id, again);
  EXPECT_EQ(started.back().offset, started.back().size);  // nothing sent but the digest
  EXPECT_FALSE(fs::exists(receive() / "report (1).pdf"));
  EXPECT_EQ(a->all_of<CoreEvent::FileReceived>().size(), 1u);
  EXPECT_EQ(b->node->unconfirmed_send(a->id(), key), std::nullopt);  // delivered: forgotten

  // Sent again with nothing unknown about it, or naming an attempt that did
  // not bring it: a new copy each.
  ASSERT_TRUE(send(file));
  b->node->note_send_outcome(a->id(), key, new_transfer_id(), lost_answer);
  ASSERT_TRUE(send(file));
  for (const char* name : {"report.pdf", "report (1).pdf", "report (2).pdf"})
    EXPECT_EQ(digest_of(receive() / name), digest_of(file)) << name;
}

TEST_F(TransferTest, BrokenTransferResumesFromThePartialFile) {
  // Large enough that the break comes well before the last byte, even on a
  // busy machine.
  constexpr std::uint64_t size = 256u << 20;
  const fs::path file = b->dir.path / "big.bin";
  make_sparse(file, size);
  const TransferId first = new_transfer_id();
  asio::co_spawn(task_strand(pool.get_executor()), send_file(b->node, a->id(), file, first, false), asio::detached);
  // Break the connection once about 10 MiB have arrived.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& p : a->all_of<CoreEvent::TransferProgress>())
      if (p.id == first && p.transferred >= (10u << 20)) return true;
    return false;
  }));
  run([](std::shared_ptr<Node> node, PeerId peer) -> asio::awaitable<bool> {
    co_await node->drop_connection(peer, 0, "test break");
    co_return true;
  }(b->node, a->id()));
  auto failed = received(first);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_TRUE(std::get<std::string>(failed).starts_with("connection lost after ")) << std::get<std::string>(failed);
  EXPECT_EQ(kind_received(first), FailureKind::connection_lost);

  const TransferId second = new_transfer_id();
  ASSERT_TRUE(wait_for([&] { return !b->node->settings().peers->list().empty(); }));
  auto resumed = run(send_file(b->node, a->id(), file, second, false), std::chrono::seconds(600));
  ASSERT_TRUE(resumed) << resumed.error().text();
  std::uint64_t offset = 0;
  for (const auto& s : b->all_of<CoreEvent::TransferStarted>())
    if (s.id == second) offset = s.offset;
  EXPECT_GE(offset, 10u << 20);
  EXPECT_LT(offset, size);
  auto got = received(second);
  ASSERT_TRUE(std::holds_alternative<fs::path>(got));
  EXPECT_EQ(digest_of(std::get<fs::path>(got)), digest_of(file));
}

TEST_F(TransferTest, LongerPartialFileRestartsAtZero) {
  const fs::path file = b->dir.path / "doc.txt";
  write_random_file(file, 5000);
  auto facts = read_send_file_facts(file).value();
  const fs::path partial = partial_file_path(receive(), facts.resume_key, b->id());
  fs::create_directories(partial.parent_path());
  write_random_file(partial, 9000, 99);
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(send(file, false, id));
  EXPECT_EQ(b->all_of<CoreEvent::TransferStarted>().back().offset, 0u);
  EXPECT_EQ(digest_of(receive() / "doc.txt"), digest_of(file));
}

// Files go through two buffers of four chunks on each side: sizes and kept
// prefixes on and around those edges still give the whole file.
TEST_F(TransferTest, SizesAndKeptPrefixesAroundTheBufferEdgesArriveWhole) {
  constexpr std::uint64_t slot = transfer_slot_size;
  struct Case {
    std::uint64_t size;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {1, 0},                      {transfer_chunk_size + 1, 0}, {slot, 0},
      {slot + 1, 0},               {2 * slot, slot},             {2 * slot + 12'345, slot - 1},
      {3 * slot + 7, slot + 4'321}, {slot + 9, slot + 9},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", kept " << c.kept);
    const fs::path file = b->dir.path / ("edge-" + std::to_string(seed) + ".bin");
    write_random_file(file, c.size, seed++);
    if (c.kept > 0) {
      auto facts = read_send_file_facts(file).value();
      const fs::path partial = partial_file_path(receive(), facts.resume_key, b->id());
      fs::create_directories(partial.parent_path());
      auto bytes = file_bytes(file);
      std::ofstream(partial, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(c.kept));
    }
    const TransferId id = new_transfer_id();
    auto sent = send(file, false, id);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(b->all_of<CoreEvent::TransferStarted>().back().offset, c.kept);
    auto got = received(id);
    ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << std::get<std::string>(got);
    EXPECT_EQ(file_bytes(std::get<fs::path>(got)), file_bytes(file));
  }
}

// The kept part is hashed while the rest moves, on both sides: a kept part
// that differs from the file (several MiB, so that its hashing overlaps the
// stream) still fails the digest, the partial file goes, and the next send
// starts over and arrives whole.
TEST_F(TransferTest, AKeptPartThatDiffersIsCaughtAndTheNextSendArrivesWhole) {
  constexpr std::size_t size = 24u << 20;
  constexpr std::size_t kept = 16u << 20;
  const fs::path file = b->dir.path / "held.bin";
  write_random_file(file, size, 21);
  auto bytes = file_bytes(file);
  const fs::path partial = partial_file_path(receive(), read_send_file_facts(file).value().resume_key, b->id());
  fs::create_directories(partial.parent_path());
  bytes[kept / 2] ^= 0x01;
  std::ofstream(partial, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kept));

  const TransferId first = new_transfer_id();
  auto refused = send(file, false, first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::HashMismatch);
  EXPECT_EQ(b->all_of<CoreEvent::TransferStarted>().back().offset, kept);
  EXPECT_EQ(std::get<std::string>(received(first)), "file was corrupted in transit");
  EXPECT_FALSE(fs::exists(partial));

  const TransferId second = new_transfer_id();
  auto sent = send(file, false, second);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(b->all_of<CoreEvent::TransferStarted>().back().offset, 0u);
  auto got = received(second);
  ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << std::get<std::string>(got);
  EXPECT_EQ(digest_of(std::get<fs::path>(got)), digest_of(file));
}

TEST_F(TransferTest, WrongChecksumIsRefusedAndThePartialFileGoes) {
  RawOffer raw{{new_transfer_id(), "x.bin", 4, {}, false}, {1, 2, 3, 4}, Digest{}};
  raw.offer.resume_key[0] = 42;
  auto answers = run(raw_send(b->node, a->id(), raw));
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ(debug_render((*answers)[1]), "Rejected { reason: HashMismatch }");
  EXPECT_FALSE(fs::exists(partial_file_path(receive(), raw.offer.resume_key, b->id())));
  EXPECT_EQ(std::get<std::string>(received(raw.offer.id)), "file was corrupted in transit");
  EXPECT_EQ(kind_received(raw.offer.id), FailureKind::refused);
}

TEST_F(TransferTest, AStoredFileIsReceivedEvenWhenItsAnswerCannotBeDelivered) {
  RawOffer raw{{new_transfer_id(), "kept.bin", 4, {}, false}, {1, 2, 3, 4}, std::nullopt, true};
  raw.offer.resume_key[0] = 43;
  ASSERT_TRUE(run(raw_send(b->node, a->id(), raw)));
  auto outcome = received(raw.offer.id);
  ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(file_bytes(receive() / "kept.bin"), raw.data);
}

TEST_F(TransferTest, RefusalsForSizeAndName) {
  struct Case {
    const char* name;
    Request::FileOffer offer;
    const char* answer;
    const char* message;
  };
  const Case cases[] = {
      {"clipboard over 50 MiB", {new_transfer_id(), "p.png", 52'428'801, {}, true}, "Rejected { reason: TooLarge }",
       "content is too large"},
      {"name of dots", {new_transfer_id(), "...", 1, {}, false}, "Rejected { reason: InvalidName }",
       "invalid file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = run(raw_send(b->node, a->id(), RawOffer{c.offer, {}, {}}));
    ASSERT_TRUE(answers) << answers.error().text();
    EXPECT_EQ(debug_render(answers->front()), c.answer);
    EXPECT_EQ(std::get<std::string>(received(c.offer.id)), c.message);
    EXPECT_EQ(kind_received(c.offer.id), FailureKind::refused);
  }
  // A name no file system here could hold arrives as a raw offer; its
  // forbidden characters become underscores.
  RawOffer odd{{new_transfer_id(), "a:b?.txt", 4, {}, false}, {1, 2, 3, 4}, std::nullopt};
  odd.offer.resume_key[0] = 44;
  ASSERT_TRUE(run(raw_send(b->node, a->id(), odd)));
  auto outcome = received(odd.offer.id);
  ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<fs::path>(outcome), receive() / "a_b_.txt");
  EXPECT_EQ(file_bytes(receive() / "a_b_.txt"), odd.data);
}

TEST_F(TransferTest, ClipboardPictureOfExactlyTheLimitLandsInTheClipboardFolder) {
  const fs::path file = b->dir.path / "clip.png";
  make_sparse(file, 52'428'800);
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(send(file, true, id));
  auto got = received(id);
  ASSERT_TRUE(std::holds_alternative<fs::path>(got));
  EXPECT_EQ(std::get<fs::path>(got), receive() / ".tavro-clipboard" / "clip.png");
  auto r = a->all_of<CoreEvent::FileReceived>();
  EXPECT_TRUE(r.back().clipboard);
  EXPECT_TRUE(a->all_of<CoreEvent::TransferStarted>().back().clipboard);
  EXPECT_TRUE(b->all_of<CoreEvent::TransferStarted>().back().clipboard);
}

TEST_F(TransferTest, CancellingOnEitherSide) {
  TestNode* const sender = &slow_sender();
  const fs::path file = sender->dir.path / "large.bin";
  make_sparse(file, 1ull << 30);

  // The receiver cancels: the sender learns it from the stream's code.
  {
    const TransferId id = new_transfer_id();
    auto future = start_task(send_file(sender->node, a->id(), file, id, false));
    ASSERT_TRUE(wait_for([&] { return !a->all_of<CoreEvent::TransferProgress>().empty(); }));
    EXPECT_TRUE(a->node->cancel_transfer(id));
    auto outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "cancelled by the other side");
    EXPECT_EQ(outcome.error().failure_kind(), FailureKind::cancelled);
    EXPECT_EQ(std::get<std::string>(received(id)), "transfer was cancelled");
    EXPECT_EQ(kind_received(id), FailureKind::cancelled);
  }
  // The sender cancels: the receiver is told so, and keeps what it holds.
  {
    const TransferId id = new_transfer_id();
    auto future = start_task(send_file(sender->node, a->id(), file, id, false));
    ASSERT_TRUE(wait_for([&] {
      for (const auto& p : sender->all_of<CoreEvent::TransferProgress>())
        if (p.id == id) return true;
      return false;
    }));
    EXPECT_TRUE(sender->node->cancel_transfer(id));
    auto outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "transfer was cancelled");
    EXPECT_EQ(outcome.error().failure_kind(), FailureKind::cancelled);
    EXPECT_EQ(std::get<std::string>(received(id)), "cancelled by the sender");
    EXPECT_EQ(kind_received(id), FailureKind::cancelled);
  }
  EXPECT_FALSE(b->node->cancel_transfer(new_transfer_id()));
}

TEST_F(TransferTest, FileThatShrinksWhileSendingFails) {
  TestNode* const sender = &slow_sender();
  const fs::path file = sender->dir.path / "shrinking.bin";
  make_sparse(file, 1ull << 30);
  const TransferId id = new_transfer_id();
  auto future = start_task(send_file(sender->node, a->id(), file, id, false));
  ASSERT_TRUE(wait_for([&] { return !sender->all_of<CoreEvent::TransferProgress>().empty(); }));
  fs::resize_file(file, 1 << 20);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), file.string() + " shrank while sending");
}

TEST_F(TransferTest, SameFileTwiceAtOnceGivesTwoCorrectCopies) {
  const fs::path file = b->dir.path / "twice.bin";
  write_random_file(file, 8u << 20, 3);
  ASSERT_TRUE(send_files(b->node, a->id().to_string(), {file.string(), file.string()}));
  ASSERT_TRUE(wait_for([&] { return a->all_of<CoreEvent::FileReceived>().size() == 2; }, 60s));
  EXPECT_EQ(digest_of(receive() / "twice.bin"), digest_of(file));
  EXPECT_EQ(digest_of(receive() / "twice (1).bin"), digest_of(file));
  EXPECT_TRUE(a->all_of<CoreEvent::TransferFailed>().empty());
}

// Many large files in one send stream side by side through smaller slots:
// what their buffers hold together stays near the budget, not a pair of
// full slots per file, and every buffer is given back at the end, the ones
// the sender lent its streams too.
TEST_F(TransferTest, ManyLargeFilesInOneSendHoldAboutTheBudget) {
  constexpr int files = 24;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const fs::path file = b->dir.path / ("large-" + std::to_string(i) + ".bin");
    write_random_file(file, 4u << 20, static_cast<unsigned>(100 + i));
    paths.push_back(file.string());
  }
  ASSERT_TRUE(send_files(b->node, a->id().to_string(), paths));
  ASSERT_TRUE(wait_for([&] { return a->all_of<CoreEvent::FileReceived>().size() == files; }, 120s));
  EXPECT_TRUE(a->all_of<CoreEvent::TransferFailed>().empty());
  for (const auto& path : paths) EXPECT_EQ(digest_of(receive() / fs::path(path).filename()), digest_of(path));

  const auto& received = *a->node->transfer_memory();
  const auto& sent = *b->node->transfer_memory();
  RecordProperty("receiver_peak_bytes", std::to_string(received.peak.load()));
  RecordProperty("sender_peak_bytes", std::to_string(sent.peak.load()));
  // Files that start while others do read one slot of the size of their
  // start before the next is smaller, so the peak may pass the budget a
  // little; two full slots for each of the receiver's 16 files at once
  // would be 32 MiB.
  EXPECT_LE(received.peak.load(), received.budget * 3 / 2);
  // The sender's count includes the slots its streams hold unacknowledged,
  // which the endpoint's shared send buffer (32 MiB) and each stream's
  // reserve bound, not this budget.
  EXPECT_LE(sent.peak.load(), sent.budget * 3 / 2 + (32u << 20) + files * (256u << 10));
  EXPECT_TRUE(wait_for([&] { return received.held.load() == 0 && sent.held.load() == 0; }));
  EXPECT_EQ(received.streaming.load(), 0u);
  EXPECT_TRUE(wait_for([&] { return sent.streaming.load() == 0; }));
}

// Names as a user in C:\Users\José keeps them: a file and a folder with
// letters outside ASCII, sent the way the page and tavro-cli name them (UTF-8
// text), into a Downloads folder whose own name is not ASCII either. On
// Windows a path built from narrow text went through the ANSI code page.
TEST_F(TransferTest, NamesOutsideAsciiTravelExactBothInPathsAndEvents) {
  const std::string file_name = "na\u00efve \u65e5\u672c.txt";
  const std::string folder_name = "Ordner \u00fc";
  auto& receiver = make_node("Jos\u00e9", [this](NodeConfig& c) {
    c.receive_folder = b->dir.path / path_from_utf8("Jos\u00e9 \u674e") / path_from_utf8("Downloads \u00fc") / "Tavro";
  });
  auto code = run(make_code(receiver.node, receiver.pending_secrets)).value();
  ASSERT_TRUE(run(pair(b->node, code.code)));
  ASSERT_TRUE(wait_for([&] { return receiver.node->peers().is_paired(b->id()); }));
  const fs::path from = b->dir.path / path_from_utf8("Jos\u00e9 \u674e") / "Documents";
  fs::create_directories(from / path_from_utf8(folder_name) / path_from_utf8("\u00e4"));
  write_random_file(from / path_from_utf8(file_name), 1000);
  write_random_file(from / path_from_utf8(folder_name) / path_from_utf8("\u00e4") / "x.txt", 10);

  ASSERT_TRUE(send_files(
      b->node, receiver.id().to_string(),
      {utf8_from_path(from / path_from_utf8(file_name)), utf8_from_path(from / path_from_utf8(folder_name))}));
  ASSERT_TRUE(wait_for([&] { return receiver.all_of<CoreEvent::FileReceived>().size() == 2; }));
  const fs::path folder = receiver.node->receive_folder();
  std::set<fs::path> paths;
  for (const auto& r : receiver.all_of<CoreEvent::FileReceived>()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<fs::path>{folder / path_from_utf8(file_name), folder / path_from_utf8(folder_name)}));
  EXPECT_EQ(digest_of(folder / path_from_utf8(file_name)), digest_of(from / path_from_utf8(file_name)));
  std::set<std::string> names;
  for (const auto& started : receiver.all_of<CoreEvent::TransferStarted>()) names.insert(started.name);
  for (const auto& started : b->all_of<CoreEvent::TransferStarted>()) names.insert(started.name);
  EXPECT_EQ(names, (std::set<std::string>{file_name, folder_name + ".zip"}));
  // The archive named its folder and member in UTF-8, as the zip format's
  // UTF-8 flag promises, and the folder unpacked under those names.
  EXPECT_TRUE(fs::is_regular_file(folder / path_from_utf8(folder_name) / path_from_utf8("\u00e4") / "x.txt"));
}

TEST_F(TransferTest, BlockedReceiveFolderIsAStorageError) {
  fs::create_directories(receive().parent_path());
  std::ofstream(receive()) << "a plain file where the folder should be";
  const fs::path file = b->dir.path / "f.txt";
  write_random_file(file, 10);
  auto outcome = send(file);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "receiver could not store the file");
}

TEST_F(TransferTest, OffersBeyondTheFreeSpaceAreRefusedBeforeAnyByteIsWritten) {
  const char* disk = std::getenv("TAVRO_TEST_SMALL_DISK");
  if (disk == nullptr) return rerun_on_small_disk("32m");
  constexpr std::uint64_t mib = 1 << 20;
  // 32 MiB with 1.6 MiB kept free: about 30.4 MiB usable.
  auto& small = make_node("Small", [&](NodeConfig& c) { c.receive_folder = fs::path(disk) / "Tavro"; });
  auto code = run(make_code(small.node, small.pending_secrets)).value();
  ASSERT_TRUE(run(pair(b->node, code.code)));
  ASSERT_TRUE(wait_for([&] { return small.node->peers().is_paired(b->id()); }));
  const fs::path folder = small.node->receive_folder();

  RawOffer big{{new_transfer_id(), "big.iso", 31 * mib, {}, false}, {}, {}};
  auto answers = run(raw_send(b->node, small.id(), big));
  ASSERT_TRUE(answers) << answers.error().text();
  EXPECT_EQ(debug_render(answers->front()), "Rejected { reason: StorageError }");
  EXPECT_TRUE(wait_for([&] { return !small.all_of<CoreEvent::TransferFailed>().empty(); }));
  EXPECT_EQ(small.all_of<CoreEvent::TransferFailed>().back().message, "receiver could not store the file");
  EXPECT_EQ(small.all_of<CoreEvent::TransferFailed>().back().kind, FailureKind::no_space);
  auto no_room = small.all_of<CoreEvent::NoRoomForFile>();
  ASSERT_EQ(no_room.size(), 1u);
  EXPECT_EQ(no_room[0].name, "big.iso");
  EXPECT_EQ(no_room[0].needed, 31 * mib);
  EXPECT_LT(no_room[0].usable, 31 * mib);
  EXPECT_GT(no_room[0].usable, 29 * mib);
  EXPECT_TRUE(small.all_of<CoreEvent::TransferStarted>().empty());
  EXPECT_FALSE(fs::exists(partial_folder(folder)));
  EXPECT_FALSE(fs::exists(folder / "big.iso"));

  // A file that fits arrives whole.
  const fs::path fits = b->dir.path / "fits.bin";
  write_random_file(fits, 4 * mib);
  ASSERT_TRUE(run(send_file(b->node, small.id(), fits, new_transfer_id(), false)));
  EXPECT_EQ(digest_of(folder / "fits.bin"), digest_of(fits));

  // 20 MiB already held of a 24 MiB file leave 4 MiB to come, which fit in
  // the 6 MiB or so still usable although the whole file would not.
  RawOffer rest{{new_transfer_id(), "resumed.bin", 24 * mib, {}, false}, std::vector<std::uint8_t>(4 * mib, 7), {}};
  rest.offer.resume_key[0] = 44;
  std::vector<std::uint8_t> whole(20 * mib, 7);
  const fs::path partial = partial_file_path(folder, rest.offer.resume_key, b->id());
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 20 * mib);
  whole.resize(24 * mib, 7);
  rest.digest = blake3_digest(whole);
  answers = run(raw_send(b->node, small.id(), rest));
  ASSERT_TRUE(answers) << answers.error().text();
  EXPECT_EQ(debug_render(answers->front()), "Accept { offset: 20971520 }");
  EXPECT_EQ(debug_render(answers->back()), "Done");
  EXPECT_EQ(fs::file_size(folder / "resumed.bin"), 24 * mib);
  EXPECT_EQ(small.all_of<CoreEvent::NoRoomForFile>().size(), 1u);
}

}  // namespace
}  // namespace tavro
