#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>

#include <spdlog/spdlog.h>

#include "core/async/blocking.hpp"
#include "core/async/spawn.hpp"
#include "core/base/path_text.hpp"
#include "core/files/send_source.hpp"
#include "core/files/transfer_memory.hpp"
#include "core/node/transfer_id.hpp"
#include "core/transfer/catch_up_hash.hpp"
#include "core/transfer/progress_throttle.hpp"
#include "core/transfer/transfer.hpp"

namespace tavro {

using namespace asio::experimental::awaitable_operators;

namespace {

void offer_progress(Node& node, ProgressThrottle& throttle, const TransferId& id, std::uint64_t done,
                    std::uint64_t total) {
  if (progress_passes(throttle, done, total, std::chrono::steady_clock::now()))
    node.raise(CoreEvent{CoreEvent::TransferProgress{id, done, total}});
}

// Completes once no accepted transfer of ours to `peer` has run for `quiet`,
// counting from the call at the earliest. A receiver holds offers beyond its
// turns unanswered while our earlier transfers to it run, and an offer of a
// file while an earlier receive of it (from before a restart of ours, say)
// runs out its idle limit.
asio::awaitable<void> until_quiet(std::shared_ptr<Node> node, PeerId peer, std::chrono::milliseconds quiet) {
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto idle = node->outgoing_idle_since(peer);
    const auto from = idle ? std::max(started, *idle) : now;
    if (idle && now >= from + quiet) co_return;
    timer.expires_at(from + quiet);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Completes `limit` after the receiver has acknowledged every byte of the
// file: it answers once it has checked and stored what it holds, and a slow
// path may take long to drain the send buffer before that. A stream that
// fails first is reported by the read of the answer, so it only waits.
asio::awaitable<void> confirm_deadline(QuicStream& io, std::chrono::milliseconds limit) {
  (void)co_await io.stream.delivered();
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  co_await deadline.async_wait(asio::use_awaitable);
}

void end_stream(QuicStream& io, TransferStreamCode code) { io.stream.reset(static_cast<std::uint64_t>(code)); }

// A write that failed because the receiver cancelled says so; other
// failures are the stream's.
Error write_error(const net::NetError& error) {
  if (error.kind == net::NetErrorKind::stopped_by_peer &&
      error.app_code == static_cast<std::uint64_t>(TransferStreamCode::cancelled))
    return fail(FailureKind::cancelled, "cancelled by the other side").error();
  return from_net(error);
}

// Counts one accepted transfer as running for as long as it lives.
struct RunningOutgoing {
  std::shared_ptr<Node> node;
  PeerId peer;
  RunningOutgoing(std::shared_ptr<Node> n, PeerId p) : node(std::move(n)), peer(p) { node->outgoing_started(peer); }
  ~RunningOutgoing() { node->outgoing_ended(peer); }
  RunningOutgoing(const RunningOutgoing&) = delete;
  RunningOutgoing& operator=(const RunningOutgoing&) = delete;
};

// An offer on its stream and the receiver's first answer to it.
struct Offered {
  QuicStream io;
  Response answer;
};

// Offers the file and reads the first answer; once more on a new connection
// when a cached one turned out gone before the receiver took any of the
// offer. Nothing is stored before the first answer, so the offer needs no
// care beyond that.
asio::awaitable<Result<Offered>> offer_file(std::shared_ptr<Node> node, PeerId peer, const Request& offer,
                                            TransferControl& control) {
  for (bool retried = false;; retried = true) {
    auto reached = co_await node->reach(peer);
    if (!reached) co_return std::unexpected(reached.error());
    auto stream = co_await reached->connection.open_bi();
    // A cached connection that closed since it was looked at carried nothing.
    if (!stream && !retried && reached->reused && reached->connection.is_closed()) continue;
    if (!stream) co_return std::unexpected(from_net(stream.error()));
    QuicStream io{std::move(*stream)};
    if (auto written = co_await write_message(io, offer); !written) co_return std::unexpected(written.error());
    const auto quiet = node->settings().transfer_idle_limit + node->settings().answer_deadline;
    auto answered = co_await (read_response(io) || until_quiet(node, peer, quiet) ||
                              control.signal.async_receive(asio::use_awaitable));
    if (answered.index() != 0) {
      end_stream(io, answered.index() == 1 ? TransferStreamCode::gave_up : TransferStreamCode::cancelled);
      co_return answered.index() == 1 ? fail(FailureKind::timed_out, "peer did not answer the offer")
                                      : fail(ErrorCode::Cancelled);
    }
    auto answer = std::move(std::get<0>(answered));
    if (answer) co_return Offered{std::move(io), std::move(*answer)};
    if (retried || !worth_a_fresh_connection(*reached, io.stream)) co_return std::unexpected(answer.error());
    spdlog::debug("the cached connection was gone before the offer reached the device, trying a new one: {} remote={}",
                  answer.error().text(), peer.to_string());
  }
}

// Opens what a send reads, on a blocking worker.
using OpenSource = std::function<Result<SendSource>()>;

// Sends what `open` opens; `item` is set to its resume key once that is
// known.
asio::awaitable<Result<void>> stream_source(std::shared_ptr<Node> node, PeerId peer, OpenSource open, TransferId id,
                                            bool clipboard, TransferControl& control, std::optional<ResumeKey>& item) {
  // While the stream takes one slot, a blocking worker reads and hashes the
  // next into another buffer, so the file, the hash and the network work at
  // once; the stream keeps each slot's buffer, uncopied, until the peer
  // acknowledged it. The workers touch the state only while this task waits
  // for them.
  struct Pipeline {
    SendSource source;
    std::shared_ptr<CatchUpHash> hash;
  };
  struct Slot {
    SlotBuffer buffer;
    std::size_t filled = 0;
  };
  auto pipe = std::make_shared<Pipeline>();
  auto open_now = [pipe, open]() -> Result<void> {
    auto source = open();
    if (!source) return std::unexpected(source.error());
    pipe->source = std::move(*source);
    return {};
  };
  auto opened = co_await run_blocking(node->blocking_pool(), std::move(open_now));
  if (!opened) co_return std::unexpected(opened.error());
  const SendFileFacts* facts = &pipe->source.facts;
  item = facts->resume_key;

  // The same file sent again after an attempt whose outcome was not learnt
  // names that attempt, so a device that stored it answers at once.
  Request offer{Request::FileOffer{id, facts->name, facts->size, facts->resume_key, clipboard,
                                   node->unconfirmed_send(peer, facts->resume_key)}};
  auto offered = co_await offer_file(node, peer, offer, control);
  if (!offered) co_return std::unexpected(offered.error());
  QuicStream& io = offered->io;
  const Response* answer = &offered->answer;
  if (auto* rejected = std::get_if<Response::Rejected>(&answer->value)) co_return fail(rejected->reason);
  auto* accept = std::get_if<Response::Accept>(&answer->value);
  if (accept == nullptr || accept->offset > facts->size) co_return fail("unexpected response " + debug_render(*answer));
  const std::uint64_t offset = accept->offset;
  const std::uint64_t size = facts->size;
  const RunningOutgoing running(node, peer);
  node->raise(CoreEvent{CoreEvent::TransferStarted{id, peer, facts->name, size, offset, true, clipboard}});

  const StreamingFile streaming(node->transfer_memory());
  // A file's part that the receiver holds is hashed while the rest is sent,
  // from a descriptor of its own; an archive, made as it is read, is read
  // and hashed up to there first.
  auto skip_prefix = [pipe, offset, size, ex = node->executor(), memory = node->transfer_memory()]() -> Result<void> {
    if (auto* file = std::get_if<FileSource>(&pipe->source.reader)) {
      if (auto placed = seek_to(file->file, offset); !placed) return placed;
      OpenForHashing reopen = [path = file->path]() -> Result<FileHandle> {
        auto again = open_file_source(path);
        if (!again) return std::unexpected(again.error());
        return std::move(again->file);
      };
      pipe->hash = start_catch_up_hash(ex, std::move(reopen), offset);
      return {};
    }
    std::vector<std::uint8_t> scratch(offset > 0 ? transfer_slot(*memory, size) : 0);
    auto hasher = hash_source_prefix(pipe->source, offset, scratch);
    if (!hasher) return std::unexpected(hasher.error());
    pipe->hash = caught_up_hash(ex, *hasher);
    return {};
  };
  if (auto skipped = co_await run_blocking(node->blocking_pool(), std::move(skip_prefix)); !skipped)
    co_return std::unexpected(skipped.error());
  const StopCatchUpHash stop_hashing{pipe->hash};
  // Fills a slot from the file, chunk by chunk, with what starts at `from`,
  // and hashes it.
  asio::thread_pool& workers = node->blocking_pool();
  auto read_slot = [&workers, pipe, size, memory = node->transfer_memory()](std::uint64_t from) {
    auto work = [pipe, from, size, memory]() -> Result<Slot> {
      Slot slot{take_slot_buffer(memory, transfer_slot(*memory, size - from))};
      std::span<std::uint8_t> buffer(*slot.buffer);
      std::size_t& filled = slot.filled;
      while (filled < buffer.size() && from + filled < size) {
        auto room = buffer.subspan(filled, std::min(buffer.size() - filled, transfer_chunk_size));
        auto chunk = read_source_chunk(pipe->source, from + filled, room);
        if (!chunk) return std::unexpected(chunk.error());
        feed_catch_up_hash(*pipe->hash, *chunk);
        filled += chunk->size();
      }
      return slot;
    };
    return run_blocking(workers, std::move(work));
  };

  ProgressThrottle throttle;
  std::uint64_t done = offset;
  Result<Slot> chunk = Slot{};
  if (done < size) chunk = co_await read_slot(done);
  while (done < size) {
    if (!chunk) co_return std::unexpected(chunk.error());
    if (control.is_cancelled()) {
      end_stream(io, TransferStreamCode::cancelled);
      co_return fail(ErrorCode::Cancelled);
    }
    // The stream holds the buffer from here on.
    const Slot lent = std::move(*chunk);
    std::span<const std::uint8_t> bytes(lent.buffer->data(), lent.filled);
    const std::uint64_t next = done + bytes.size();
    if (next < size) {
      auto raced = co_await ((io.stream.write_lent(bytes, lent.buffer) && read_slot(next)) ||
                             control.signal.async_receive(asio::use_awaitable));
      if (raced.index() == 1) {
        end_stream(io, TransferStreamCode::cancelled);
        co_return fail(ErrorCode::Cancelled);
      }
      auto& [net_written, read] = std::get<0>(raced);
      if (!net_written) co_return std::unexpected(write_error(net_written.error()));
      chunk = std::move(read);
    } else {
      auto raced =
          co_await (io.stream.write_lent(bytes, lent.buffer) || control.signal.async_receive(asio::use_awaitable));
      if (raced.index() == 1) {
        end_stream(io, TransferStreamCode::cancelled);
        co_return fail(ErrorCode::Cancelled);
      }
      if (auto& net_written = std::get<0>(raced); !net_written)
        co_return std::unexpected(write_error(net_written.error()));
    }
    done = next;
    offer_progress(*node, throttle, id, done, size);
  }
  if (size == 0) offer_progress(*node, throttle, id, 0, 0);

  auto hasher = co_await finish_catch_up_hash(*pipe->hash);
  if (!hasher) co_return std::unexpected(hasher.error());
  const Digest digest = hasher->finish();
  if (auto written = co_await io.stream.write_all(digest); !written)
    co_return std::unexpected(write_error(written.error()));
  // A receiver that has read the checksum may answer and drop its end
  // before our close goes out; its answer is what counts, so a failed close
  // is not a failure of the transfer.
  (void)co_await io.finish();

  // A cancel no longer counts here: every byte is out, and the outcome is
  // the receiver's.
  // A receiver unpacks a folder before it answers: it writes the whole
  // folder once more, so the wait allows for that at a slow disk's 20 MB/s.
  auto confirm_limit = node->settings().transfer_idle_limit;
  if (std::holds_alternative<FolderArchive>(pipe->source.reader))
    confirm_limit += std::chrono::milliseconds(size / 20'000);
  // The receiver may have checked and stored the file by now: without its
  // answer the outcome is not known.
  auto confirmed = co_await (read_response(io) || confirm_deadline(io, confirm_limit));
  if (confirmed.index() == 1)
    co_return std::unexpected(unconfirmed(fail(FailureKind::timed_out, "peer did not confirm the file").error()));
  auto last = std::move(std::get<0>(confirmed));
  if (!last) co_return std::unexpected(unconfirmed(last.error()));
  co_await await_answer_end(io, answer_end_limit);
  if (std::holds_alternative<Response::Done>(last->value)) co_return Result<void>{};
  if (auto* rejected = std::get_if<Response::Rejected>(&last->value)) co_return fail(rejected->reason);
  co_return fail("unexpected response " + debug_render(*last));
}

// Registers the transfer, streams what `open` opens, and raises the end.
asio::awaitable<Result<void>> run_send(std::shared_ptr<Node> node, PeerId peer, OpenSource open, TransferId id,
                                       bool clipboard) {
  auto control = node->register_transfer(id);
  if (!control) co_return fail("transfer id " + transfer_id_text(id) + " is already in use");
  Result<void> outcome = fail("not sent");
  std::optional<ResumeKey> item;
  try {
    outcome = co_await stream_source(node, peer, std::move(open), id, clipboard, *control, item);
  } catch (const std::exception& e) {
    outcome = fail("sending failed", Error{e.what(), nullptr, std::nullopt});
  }
  if (item) node->note_send_outcome(peer, *item, id, outcome);
  node->unregister_transfer(id);
  if (outcome)
    node->raise(CoreEvent{CoreEvent::TransferCompleted{id, peer}});
  else
    node->raise(transfer_failed(id, outcome.error()));
  co_return outcome;
}

// Lists a folder as its archive. Never throws: a failure is the send's
// outcome.
Result<SendSource> list_folder_to_send(const std::filesystem::path& path) {
  try {
    return open_folder_to_send(path);
  } catch (const std::exception& e) {
    return fail("cannot pack " + utf8_from_path(path), Error{e.what(), nullptr, std::nullopt});
  }
}

}  // namespace

asio::awaitable<Result<void>> send_file(std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path,
                                        TransferId id, bool clipboard) {
  // Named, not a temporary in the call: g++ 12 destroys a temporary handed
  // to a coroutine's by-value parameter twice.
  OpenSource open = [path] { return open_file_to_send(path); };
  co_return co_await run_send(node, peer, std::move(open), id, clipboard);
}

asio::awaitable<Result<void>> send_path(std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path,
                                        TransferId id) {
  auto check = [path] { return is_folder_to_send(path); };
  if (!co_await run_blocking(node->blocking_pool(), std::move(check)))
    co_return co_await send_file(node, peer, path, id, false);
  // Listing takes no longer than reading the folder's metadata; the archive
  // itself is made while it is sent.
  auto list = [path] { return list_folder_to_send(path); };
  auto listed = co_await run_blocking(node->blocking_pool(), std::move(list));
  if (!listed) {
    // No transfer exists yet to carry the failure; one is shown that ends at
    // once with the reason, so the user learns what became of the send.
    node->raise(CoreEvent{CoreEvent::TransferStarted{id, peer, archive_root_name(path), 0, 0, true}});
    node->raise(transfer_failed(id, listed.error()));
    co_return std::unexpected(listed.error());
  }
  auto source = std::make_shared<SendSource>(std::move(*listed));
  OpenSource open = [source]() -> Result<SendSource> { return std::move(*source); };
  co_return co_await run_send(node, peer, std::move(open), id, false);
}

Result<void> send_files(std::shared_ptr<Node> node, std::string peer_text, std::vector<std::string> paths) {
  auto peer = parse_peer_id(peer_text);
  if (!peer) return fail(unknown_device_message);
  for (auto& path : paths) {
    // Every outcome, a folder that could not be packed included, arrives as
    // the transfer's events.
    auto send = [](std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path) -> asio::awaitable<void> {
      (void)co_await send_path(node, peer, std::move(path), new_transfer_id());
    };
    spawn_task(node->executor(), "send a file", send(node, *peer, path_from_utf8(path)));
  }
  return {};
}

}  // namespace tavro
