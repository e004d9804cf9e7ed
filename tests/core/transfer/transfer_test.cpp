#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/files/blake3_hash.hpp"
#include "core/files/file_source.hpp"
#include "core/pairing/pairing.hpp"
#include "core/files/receive_paths.hpp"
#include "core/node/transfer_id.hpp"
#include "tests/support/node_fixture.hpp"
#ifndef _WIN32
#include "tests/support/run_command.hpp"
#endif

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::NodeTest;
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

// A sender built from the protocol pieces, to send what a real one never would.
struct RawOffer {
  Request::FileOffer offer;
  std::vector<std::uint8_t> data;
  std::optional<Digest> digest;  // none: the right one
  bool stop_reading_after_checksum = false;
};

asio::awaitable<Result<std::vector<Response>>> raw_send(std::shared_ptr<Node> node, PeerId to, RawOffer raw) {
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

  // The receiver cancels: the sender fails with the stream's error.
  {
    const TransferId id = new_transfer_id();
    auto future = start_task(send_file(sender->node, a->id(), file, id, false));
    ASSERT_TRUE(wait_for([&] { return !a->all_of<CoreEvent::TransferProgress>().empty(); }));
    EXPECT_TRUE(a->node->cancel_transfer(id));
    auto outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().text(), "transfer was cancelled");
    EXPECT_NE(outcome.error().text().find("stopped by peer"), std::string::npos) << outcome.error().text();
    EXPECT_EQ(outcome.error().failure_kind(), FailureKind::connection_lost);
    EXPECT_EQ(std::get<std::string>(received(id)), "transfer was cancelled");
    EXPECT_EQ(kind_received(id), FailureKind::cancelled);
  }
  // The sender cancels: the receiver sees the connection lost.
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
    auto message = std::get<std::string>(received(id));
    EXPECT_TRUE(message.starts_with("connection lost after ")) << message;
    EXPECT_TRUE(message.ends_with(" of 1073741824 bytes")) << message;
    EXPECT_EQ(kind_received(id), FailureKind::connection_lost);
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

TEST_F(TransferTest, FolderTravelsAsAZipArchive) {
  const fs::path folder = b->dir.path / "Photos";
  fs::create_directories(folder / "inner");
  write_random_file(folder / "b.txt", 10);
  write_random_file(folder / "inner" / "a.txt", 20);
  ASSERT_TRUE(send_files(b->node, a->id().to_string(), {folder.string()}));
  ASSERT_TRUE(wait_for([&] { return a->all_of<CoreEvent::FileReceived>().size() == 1; }));
  const fs::path zip = a->all_of<CoreEvent::FileReceived>()[0].path;
  EXPECT_EQ(zip.filename(), "Photos.zip");
#ifdef _WIN32
  // No unzip here: the archive's first and last records are in place.
  const auto bytes = file_bytes(zip);
  ASSERT_GT(bytes.size(), 22u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PK\x03\x04");
  EXPECT_EQ(std::string(bytes.end() - 22, bytes.end() - 18), "PK\x05\x06");
#else
  EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null").c_str()), 0);
#endif
  EXPECT_EQ(send_files(b->node, std::string(63, 'a'), {folder.string()}).error().text(), "Unknown device");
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

#ifdef _WIN32
void rerun_on_small_disk(const std::string&) {
  GTEST_SKIP() << "a small disk of the test's own needs Linux user and mount namespaces";
}
#else
// Runs the current test again in a user and mount namespace, where it may
// mount a tmpfs of `size` at the folder named by TAVRO_TEST_SMALL_DISK, and
// expects it to pass there. Skips where the machine cannot make one.
void rerun_on_small_disk(const std::string& size) {
  test::TempDir mount;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto in_namespace = [&](const std::string& then) {
    return test::run_command("unshare -rm sh -c 'mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && " + then +
                             "' " + test::shell_quote(mount.path.string()) + " " +
                             test::shell_quote(fs::read_symlink("/proc/self/exe").string()) + " " +
                             test::shell_quote(filter) + " 2>&1");
  };
  if (in_namespace("true").status != 0) GTEST_SKIP() << "no tmpfs can be mounted in a user and mount namespace here";
  auto child = in_namespace("TAVRO_TEST_SMALL_DISK=\"$0\" exec \"$1\" --gtest_filter=\"$2\"");
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}
#endif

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
