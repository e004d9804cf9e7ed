#pragma once

// Files and folders between paired devices: offered, streamed in 256 KiB
// chunks, verified against their BLAKE3 digest, resumed after a break.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/node/node.hpp"

namespace tavro {

// The application codes with which a transfer's stream is ended early, so
// the other side can tell why: a cancel stops it (receiver) or resets it
// (sender) with `cancelled`; a side that gives up on a silent peer uses
// `gave_up`.
enum class TransferStreamCode : std::uint64_t { cancelled = 1, gave_up = 2 };

// Starts one task per path (a folder travels as one ZIP archive) and
// returns at once; every outcome arrives as a CoreEvent. Fails only with
// "Unknown device" for a peer id that does not parse.
Result<void> send_files(std::shared_ptr<Node> node, std::string peer_text, std::vector<std::string> paths);

// Sends one file under transfer id `id` and raises its events. Fails with
// "cannot read <path>", "<path> is not a file", "path has no file name",
// NotPaired, the connect error, the receiver's Rejected code, "unexpected
// response ...", "early eof", "<path> shrank while sending", Cancelled (while
// the offer waits or data flow), "cancelled by the other side" (the receiver
// cancelled), "peer did not answer the offer" (no answer
// for transfer_idle_limit + answer_deadline after the last of our accepted
// transfers to the device ended), "peer did not confirm the file" (no final
// answer within transfer_idle_limit of the receiver acknowledging every
// byte), or the stream's error.
asio::awaitable<Result<void>> send_file(std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path,
                                        TransferId id, bool clipboard);

// Sends the file at `path`, or a folder as the ZIP archive it travels as
// (made while it is sent), under transfer id `id`. Fails as send_file does
// (a folder's receiver has a second of confirmation time more per 20 MB,
// since it unpacks before it answers), or with the listing's error; a
// listing failure is raised as the transfer's start and failure, with the
// folder's name and size 0.
asio::awaitable<Result<void>> send_path(std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path,
                                        TransferId id);

// Makes the node receive FileOffers from paired devices into its receive
// folder: at most incoming_transfers_per_peer at once from one device (more
// wait for a turn), and one at a time into one partial file. A file that the
// same device offers again within recent_files_window of storing it whole,
// naming as `earlier` the transfer that brought it (same resume key and
// size, the stored copy still there, among the last recent_files_capacity),
// is accepted at its end and answered Done once its digest matches:
// "already have it", with no second copy and no events. A file offered
// again without that is received again, as a new copy. With a
// `memory_file`, the stored files are listed there as well, so a program
// started again after a crash still knows them.
void install_file_receiver(const std::shared_ptr<Node>& node, const std::filesystem::path& memory_file = {});
inline constexpr std::size_t recent_files_capacity = 1024;
inline constexpr std::chrono::minutes recent_files_window{60};

}  // namespace tavro
