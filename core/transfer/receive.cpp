#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sodium.h>

#include <array>
#include <mutex>

#include "core/async/blocking.hpp"
#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "core/base/recent_keys_file.hpp"
#include "core/files/file_handle.hpp"
#include "core/files/file_source.hpp"
#include "core/files/file_storage.hpp"
#include "core/files/folder_unpack.hpp"
#include "core/files/free_space.hpp"
#include "core/files/receive_paths.hpp"
#include "core/files/received_folder.hpp"
#include "core/files/resume_key.hpp"
#include "core/files/safe_name.hpp"
#include "core/files/transfer_memory.hpp"
#include "core/transfer/catch_up_hash.hpp"
#include "core/transfer/partial_file_lock.hpp"
#include "core/transfer/peer_slots.hpp"
#include "core/transfer/progress_throttle.hpp"
#include "core/transfer/transfer.hpp"

namespace tavro {

using namespace asio::experimental::awaitable_operators;

namespace {

// Refusing: answer Rejected with the code, close our side, and fail with
// the code (keeping `cause`, when there is one, for the log, and `kind` where
// it says more than the code).
asio::awaitable<Result<void>> refuse(QuicStream& io, ErrorCode code, std::shared_ptr<const Error> cause = nullptr,
                                     std::optional<FailureKind> kind = std::nullopt) {
  Response refusal{Response::Rejected{code}};
  (void)co_await answer(io, refusal);
  co_return std::unexpected(Error{std::string(error_code_text(code)), std::move(cause), code, kind});
}

// The files stored lately, by sender and resume key, with the digest they
// were verified against and where they went.
struct StoredFile {
  std::uint64_t size = 0;
  Digest digest{};
  std::filesystem::path path;
  TransferId received_as{};  // the latest transfer that brought it or was told it is here
};
struct ReceivedFiles {
  std::mutex lock;
  RecentKeys<std::pair<PeerId, ResumeKey>, StoredFile> recent{recent_files_capacity, recent_files_window};
  std::filesystem::path file;  // where the memory is kept too, when set

  explicit ReceivedFiles(std::filesystem::path kept_in) : file(std::move(kept_in)) {
    if (file.empty()) return;
    using Item = std::pair<std::pair<PeerId, ResumeKey>, StoredFile>;
    load_recent_keys(recent, file, [](const nlohmann::json& entry) -> std::optional<Item> {
      auto peer = hex_field<32>(entry, "peer");
      auto key = hex_field<32>(entry, "key");
      auto digest = hex_field<32>(entry, "digest");
      auto as = hex_field<16>(entry, "as");
      auto size = entry.find("size");
      auto path = entry.find("path");
      if (!peer || !key || !digest || !as || size == entry.end() || !size->is_number_unsigned() ||
          path == entry.end() || !path->is_string())
        return std::nullopt;
      return Item{
          {PeerId{*peer}, *key},
          StoredFile{size->get<std::uint64_t>(), *digest, path_from_utf8(path->get_ref<const std::string&>()), *as}};
    });
  }

  std::optional<StoredFile> find(const PeerId& sender, const ResumeKey& key) {
    std::lock_guard guard(lock);
    return recent.find({sender, key}, std::chrono::steady_clock::now());
  }
  // Both block while the memory's file is replaced.
  void remember(const PeerId& sender, const ResumeKey& key, StoredFile file) {
    std::lock_guard guard(lock);
    recent.remember({sender, key}, std::move(file), std::chrono::steady_clock::now());
    save();
  }
  void forget(const PeerId& sender, const ResumeKey& key) {
    std::lock_guard guard(lock);
    recent.forget({sender, key});
    save();
  }

 private:
  void save() const {
    if (file.empty()) return;
    auto saved = save_recent_keys(recent, file, [](const std::pair<PeerId, ResumeKey>& key, const StoredFile& stored) {
      return nlohmann::json{{"peer", key.first.to_string()},
                            {"key", hex_encode(key.second)},
                            {"size", stored.size},
                            {"digest", hex_encode(stored.digest)},
                            {"path", utf8_from_path(stored.path)},
                            {"as", hex_encode(stored.received_as)}};
    });
    if (!saved) spdlog::warn("could not keep the list of received files: {}", saved.error().text());
  }
};

// A file offered again, naming the earlier transfer that stored it whole a
// moment ago (its sender did not hear that it arrived): the offer is
// accepted at its end, and when the digest that follows is the stored
// file's, answered Done without a second copy. A different digest is
// refused as a mismatch and the memory of the file dropped, so the next
// offer of it is received afresh.
asio::awaitable<Result<void>> answer_already_stored(std::shared_ptr<Node> node, PeerId sender,
                                                    const Request::FileOffer& offer, QuicStream& io,
                                                    ReceivedFiles& received, const StoredFile& stored) {
  Response accept{Response::Accept{offer.size}};
  if (auto written = co_await write_message(io, accept); !written) co_return written;
  Digest digest{};
  asio::steady_timer idle(node->executor(), node->settings().transfer_idle_limit);
  auto checksum = co_await (io.read_exact(digest) || idle.async_wait(asio::use_awaitable));
  if (checksum.index() == 1) {
    io.stream.stop(1);
    co_return fail(FailureKind::timed_out, "no checksum came for a file offered again");
  }
  if (auto& read = std::get<0>(checksum); !read) co_return fail("missing checksum", read.error());
  if (sodium_memcmp(digest.data(), stored.digest.data(), digest.size()) != 0) {
    received.forget(sender, offer.resume_key);
    co_return co_await refuse(io, ErrorCode::HashMismatch);
  }
  spdlog::info("already have it: {} came again and is not stored twice path={} remote={}", offer.name,
               utf8_from_path(stored.path), sender.to_string());
  StoredFile told = stored;
  told.received_as = offer.id;
  received.remember(sender, offer.resume_key, std::move(told));
  Response done{Response::Done{}};
  co_return co_await answer(io, done);
}

// Two slots: while a blocking worker writes and hashes what one holds, the
// next piece is read from the stream into the other. The workers touch the
// state only while the receive waits for them.
struct ReceiveState {
  PartialFile partial;
  std::array<SlotBuffer, 2> buffers;
  std::shared_ptr<CatchUpHash> hash;
};

asio::awaitable<Result<void>> receive_into_partial(std::shared_ptr<Node> node, PeerId sender,
                                                   const Request::FileOffer& offer, QuicStream& io,
                                                   TransferControl& control, std::shared_ptr<PartialFileLocks> locks,
                                                   std::shared_ptr<ReceivedFiles> stored_lately) {
  if (!offer_size_allowed(offer.size, offer.clipboard)) co_return co_await refuse(io, ErrorCode::TooLarge);
  std::optional<std::string> name = safe_name(offer.name);
  if (!name) co_return co_await refuse(io, ErrorCode::InvalidName);
  if (auto stored = stored_lately->find(sender, offer.resume_key);
      stored && offer.earlier && *offer.earlier == stored->received_as && stored->size == offer.size) {
    auto still_there = [path = stored->path, size = stored->size] {
      std::error_code ec;
      return std::filesystem::file_size(path, ec) == size && !ec;
    };
    if (co_await run_blocking(node->blocking_pool(), std::move(still_there)))
      co_return co_await answer_already_stored(node, sender, offer, io, *stored_lately, *stored);
    stored_lately->forget(sender, offer.resume_key);
  }

  const std::filesystem::path receive_folder = node->receive_folder();
  const std::filesystem::path partial_path = partial_file_path(receive_folder, offer.resume_key, sender);
  // The same file offered twice at once maps to one partial file: the
  // second offer waits here until the first is done with it.
  PartialFileLock lock = co_await lock_partial_file(locks, partial_path);

  // Checked before the partial file is made, so a refusal leaves nothing.
  const std::uint64_t size = offer.size;
  auto measure = [receive_folder, partial_path, size] {
    return std::pair{partial_length(partial_path, size), space_of(receive_folder)};
  };
  auto [kept, space] = co_await run_blocking(node->blocking_pool(), std::move(measure));
  if (space && size - kept > usable_space(*space)) {
    const std::uint64_t usable = usable_space(*space);
    spdlog::warn("refused {} ({} bytes, {} still to come): {} has {} bytes free, {} usable beyond the {} kept free",
                 *name, size, size - kept, utf8_from_path(receive_folder), space->available, usable,
                 free_space_margin(space->capacity));
    node->raise(CoreEvent{CoreEvent::NoRoomForFile{offer.id, sender, *name, size - kept, usable}});
    co_return co_await refuse(
        io, ErrorCode::StorageError,
        std::make_shared<const Error>(
            fail(fmt::format("not enough space: {} bytes to come, {} usable", size - kept, usable)).error()),
        FailureKind::no_space);
  }

  auto state = std::make_shared<ReceiveState>();
  auto open_partial = [state, partial_path, size]() -> Result<void> {
    auto partial = open_partial_file(partial_path, size);
    if (!partial) return std::unexpected(partial.error());
    state->partial = std::move(*partial);
    return {};
  };
  auto opened = co_await run_blocking(node->blocking_pool(), std::move(open_partial));
  if (!opened) co_return co_await refuse(io, ErrorCode::StorageError, opened.error().cause);
  const StreamingFile streaming(node->transfer_memory());
  const std::uint64_t offset = state->partial.offset;
  // The kept part is hashed while the rest arrives, from a descriptor of its
  // own: the digest that ends the stream still covers the whole file.
  OpenForHashing reopen = [partial_path]() -> Result<FileHandle> {
    auto source = open_file_source(partial_path);
    if (!source) return std::unexpected(source.error());
    return std::move(source->file);
  };
  state->hash = start_catch_up_hash(node->executor(), std::move(reopen), offset);
  const StopCatchUpHash stop_hashing{state->hash};
  Response accept{Response::Accept{offset}};
  if (auto written = co_await write_message(io, accept); !written) co_return written;
  node->raise(CoreEvent{CoreEvent::TransferStarted{offer.id, sender, *name, size, offset, false, offer.clipboard}});

  ProgressThrottle throttle;
  std::uint64_t held = offset;      // in the partial file
  std::uint64_t received = offset;  // read from the stream
  auto lost = [&] {
    return fail(FailureKind::connection_lost, fmt::format("connection lost after {} of {} bytes", held, size));
  };
  auto stalled = [&] {
    return fail(FailureKind::timed_out, fmt::format("nothing received for a while after {} of {} bytes", held, size));
  };
  // Writes the first `n` bytes of buffer `slot` to the partial file, chunk
  // by chunk, and hashes them.
  asio::thread_pool& workers = node->blocking_pool();
  auto store_chunk = [&workers, state](std::size_t slot, std::size_t n) {
    auto work = [state, slot, n]() -> Result<void> {
      std::span<const std::uint8_t> bytes(state->buffers[slot]->data(), n);
      while (!bytes.empty()) {
        auto chunk = bytes.first(std::min(bytes.size(), transfer_chunk_size));
        if (auto appended = append_to_partial(state->partial, chunk); !appended) return appended;
        feed_catch_up_hash(*state->hash, chunk);
        bytes = bytes.subspan(chunk.size());
      }
      return {};
    };
    return run_blocking(workers, std::move(work));
  };
  auto count_stored = [&](std::size_t n) {
    held += n;
    if (progress_passes(throttle, held, size, std::chrono::steady_clock::now()))
      node->raise(CoreEvent{CoreEvent::TransferProgress{offer.id, held, size}});
  };
  std::size_t slot = 0;
  std::size_t pending = 0;  // bytes read into the other buffer, not yet stored
  while (received < size) {
    // The slot is sized anew for each piece, as files start and end.
    state->buffers[slot] =
        take_slot_buffer(node->transfer_memory(), transfer_slot(*node->transfer_memory(), size - received));
    std::span<std::uint8_t> into(*state->buffers[slot]);
    // The flag as well as the signal: a cancel whose token went to a wait
    // that lost the race to a read is seen here.
    if (control.is_cancelled()) {
      io.stream.stop(static_cast<std::uint64_t>(TransferStreamCode::cancelled));
      if (pending > 0) {
        if (auto last = co_await store_chunk(1 - slot, pending); !last) co_return std::unexpected(last.error());
        count_stored(pending);
      }
      co_return fail(ErrorCode::Cancelled);
    }
    asio::steady_timer idle(node->executor(), node->settings().transfer_idle_limit);
    auto next_read = [&] {
      return io.stream.read_full(into) || control.signal.async_receive(asio::use_awaitable) ||
             idle.async_wait(asio::use_awaitable);
    };
    typename decltype(next_read())::value_type raced;
    if (pending > 0) {
      auto [appended, read] = co_await (store_chunk(1 - slot, pending) && next_read());
      // A failed write ends the transfer whatever the read brought.
      if (!appended) co_return std::unexpected(appended.error());
      count_stored(pending);
      pending = 0;
      raced = std::move(read);
    } else {
      raced = co_await next_read();
    }
    if (raced.index() != 0) {
      io.stream.stop(
          static_cast<std::uint64_t>(raced.index() == 1 ? TransferStreamCode::cancelled : TransferStreamCode::gave_up));
      co_return raced.index() == 1 ? fail(ErrorCode::Cancelled) : stalled();
    }
    auto& got = std::get<0>(raced);
    if (!got && got.error().kind == net::NetErrorKind::reset_by_peer &&
        got.error().app_code == static_cast<std::uint64_t>(TransferStreamCode::cancelled))
      co_return fail(FailureKind::cancelled, "cancelled by the sender");
    if (!got || *got == 0) co_return lost();
    received += *got;
    pending = *got;
    slot = 1 - slot;
  }
  if (pending > 0) {
    if (auto last = co_await store_chunk(1 - slot, pending); !last) co_return std::unexpected(last.error());
    count_stored(pending);
  }
  if (size == 0 && progress_passes(throttle, 0, 0, std::chrono::steady_clock::now()))
    node->raise(CoreEvent{CoreEvent::TransferProgress{offer.id, 0, 0}});

  auto sync = [state] { return sync_partial(state->partial); };
  auto synced = co_await run_blocking(node->blocking_pool(), std::move(sync));
  if (!synced) co_return std::unexpected(synced.error());

  Digest digest{};
  asio::steady_timer idle(node->executor(), node->settings().transfer_idle_limit);
  auto checksum = co_await (io.read_exact(digest) || idle.async_wait(asio::use_awaitable));
  if (checksum.index() == 1) {
    io.stream.stop(static_cast<std::uint64_t>(TransferStreamCode::gave_up));
    co_return stalled();
  }
  if (auto& read = std::get<0>(checksum); !read) co_return fail("missing checksum", read.error());

  auto hasher = co_await finish_catch_up_hash(*state->hash);
  if (!hasher) co_return std::unexpected(hasher.error());
  auto verified = verify_partial(state->partial, *hasher, digest);
  if (!verified) co_return co_await refuse(io, ErrorCode::HashMismatch);

  state->partial.file = FileHandle{};
  const std::filesystem::path destination = destination_folder(receive_folder, offer.clipboard);
  const std::string safe = *name;
  const ResumeKey key = offer.resume_key;
  const bool clipboard = offer.clipboard;
  const bool keep_archive = node->settings().keep_folder_archives && *node->settings().keep_folder_archives;
  auto store = [partial_path, destination, safe, key, clipboard, keep_archive]() -> Result<PlacedArchive> {
    if (!clipboard && is_folder_archive(partial_path, key))
      return place_folder_archive(partial_path, destination, safe, keep_archive);
    auto stored = store_received_file(partial_path, destination, safe);
    if (!stored) return std::unexpected(stored.error());
    return PlacedArchive{*stored, false, std::nullopt};
  };
  auto placed = co_await run_blocking(node->blocking_pool(), std::move(store));
  if (!placed && placed.error().code == ErrorCode::StorageError)
    co_return co_await refuse(io, ErrorCode::StorageError, placed.error().cause);
  if (!placed) {
    // A folder archive that must not be unpacked: nothing of it stays.
    auto drop = [partial_path] {
      std::error_code ignored;
      std::filesystem::remove(partial_path, ignored);
      remove_partial_folder_if_empty(partial_path.parent_path());
      return true;
    };
    co_await run_blocking(node->blocking_pool(), std::move(drop));
    spdlog::warn("refused a folder from {}: {}", sender.to_string(), placed.error().text());
    (void)co_await refuse(io, ErrorCode::InvalidName);
    co_return std::unexpected(placed.error());
  }
  if (placed->kept_because)
    spdlog::warn("kept {} as an archive: {}", utf8_from_path(placed->path), *placed->kept_because);
  lock.release();
  auto remember = [stored_lately, sender, key = offer.resume_key,
                   file = StoredFile{size, digest, placed->path, offer.id}] {
    stored_lately->remember(sender, key, file);
    return true;
  };
  co_await run_blocking(node->blocking_pool(), std::move(remember));

  // The file is stored, so it is received whether or not the answer reaches
  // the sender; a sender that went away offers it again and gets a copy.
  Response done{Response::Done{}};
  if (auto answered = co_await answer(io, done); !answered)
    spdlog::debug("a stored file's answer did not reach its sender: {}", answered.error().text());
  const std::filesystem::path partials = partial_folder(receive_folder);
  auto tidy = [partials] {
    remove_partial_folder_if_empty(partials);
    return true;
  };
  co_await run_blocking(node->blocking_pool(), std::move(tidy));
  node->raise(
      CoreEvent{CoreEvent::FileReceived{offer.id, sender, placed->path, size, offer.clipboard, placed->folder}});
  co_return Result<void>{};
}

// What the receiving side keeps across offers: the turns of each sending
// device's transfers, and the locks of the partial files.
struct FileReceiver {
  std::shared_ptr<PeerSlots> incoming;
  std::shared_ptr<PartialFileLocks> partial_locks;
  std::shared_ptr<ReceivedFiles> received;
};

asio::awaitable<Result<void>> receive_file(std::shared_ptr<Node> node, FileReceiver receiver, PeerId sender,
                                           Request::FileOffer offer, std::shared_ptr<QuicStream> io) {
  static_assert(std::is_same_v<TransferId, std::array<std::uint8_t, 16>>);
  PeerSlot turn = co_await take_peer_slot(receiver.incoming, sender);
  auto control = node->register_transfer(offer.id);
  // The id names a transfer already running here (perhaps one of ours that
  // the sender saw): refused without a word to the rest of the program, whose
  // view of that id belongs to the other transfer.
  if (!control) co_return co_await refuse(*io, ErrorCode::BadRequest);
  Result<void> outcome =
      co_await receive_into_partial(node, sender, offer, *io, *control, receiver.partial_locks, receiver.received);
  if (!outcome) {
    // A partial file that holds nothing saves nothing for a later offer.
    // Under its lock: another offer of the same file may be writing to it.
    const auto partial = partial_file_path(node->receive_folder(), offer.resume_key, sender);
    PartialFileLock lock = co_await lock_partial_file(receiver.partial_locks, partial);
    auto tidy = [partial] {
      std::error_code ec;
      if (std::filesystem::file_size(partial, ec) == 0 && !ec && std::filesystem::remove(partial, ec))
        remove_partial_folder_if_empty(partial.parent_path());
      return true;
    };
    co_await run_blocking(node->blocking_pool(), std::move(tidy));
  }
  node->unregister_transfer(offer.id);
  if (!outcome) node->raise(transfer_failed(offer.id, outcome.error()));
  co_return outcome;
}

}  // namespace

void install_file_receiver(const std::shared_ptr<Node>& node, const std::filesystem::path& memory_file) {
  FileReceiver receiver{std::make_shared<PeerSlots>(node->settings().incoming_transfers_per_peer),
                        make_partial_file_locks(), std::make_shared<ReceivedFiles>(memory_file)};
  node->set_handler(FileOfferHandler(
      [receiver](std::shared_ptr<Node> n, PeerId sender, Request::FileOffer offer, std::shared_ptr<QuicStream> io) {
        return receive_file(std::move(n), receiver, sender, std::move(offer), std::move(io));
      }));
}

}  // namespace tavro
