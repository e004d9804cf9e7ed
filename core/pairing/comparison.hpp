#pragma once

// Pairing a nearby device by comparing six digits, with no code carried
// from one device to the other. This is this program's own design beyond
// pairing by code: Bluetooth Secure Simple Pairing's numeric comparison,
// run over the QUIC connection, which has already authenticated both
// devices' keys. Each device commits to a fresh random nonce before it sees
// the other's, then both reveal; each shows six digits derived from both
// keys and both nonces, and the pairing completes only when both users
// confirm that the digits match. A device in the middle (its own key in
// place of one of ours) shows each side different digits except by a
// chance of one in a million, and cannot try again unseen: every failed
// comparison is reported. The messages are in docs/protocol.md.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/node/node.hpp"

namespace tavro {

using ComparisonNonce = std::array<std::uint8_t, 32>;
using Commitment = std::array<std::uint8_t, 32>;

// How long the users have to compare and confirm, once the digits show.
inline constexpr std::chrono::seconds comparison_confirm_deadline{60};

// What `committer` commits to when talking to `other`: BLAKE3 key
// derivation over both keys and the nonce, so a commitment is worth
// nothing on another connection.
Commitment comparison_commitment(const PeerId& committer, const PeerId& other, const ComparisonNonce& nonce);
// The six digits both users compare ("042917"): from both keys, the
// initiator's first, and both nonces.
std::string comparison_digits(const PeerId& initiator, const PeerId& responder, const ComparisonNonce& initiator_nonce,
                              const ComparisonNonce& responder_nonce);

// This device's comparisons: whether it offers one (its pairing view is
// open), the one running (at most one at a time, either side), and the
// user's answer to it.
struct Comparisons {
  using Answers = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  std::atomic<bool> offering{false};

  // Takes the one slot for a comparison with `peer`; none while one runs.
  std::shared_ptr<Answers> begin(const asio::any_io_executor& executor, const PeerId& peer);
  void end(const std::shared_ptr<Answers>& answers);
  // The user's answer to the running comparison; false when none runs (or
  // it is with another device than `peer`).
  bool answer(const PeerId& peer, bool accepted);
  // Remembers a commitment this device received; false when it had seen it
  // (a replay). Keeps the latest few hundred.
  bool first_sight(const Commitment& commitment);

 private:
  std::mutex lock;
  std::optional<PeerId> running_peer;  // guarded by lock
  std::shared_ptr<Answers> running;    // guarded by lock
  std::deque<Commitment> seen;         // guarded by lock
};

// Makes `node` answer comparisons from other devices while
// `comparisons->offering` is on; otherwise they are refused with BadRequest.
void install_comparison(const std::shared_ptr<Node>& node, std::shared_ptr<Comparisons> comparisons);

// Pairs with the device at `target` by comparing digits: raises
// ComparisonShown with the digits, waits for the user's answer
// (Comparisons::answer) and the other device's, then stores the device and
// raises PeerPaired. Raises ComparisonEnded either way once the digits
// showed. Fails with "cannot pair a device with itself", "a comparison is
// running", "could not reach the other device" (with the cause), "the other
// device does not offer to pair by comparing digits now", "pairing timed
// out", "the other device's digits do not hold" (its nonce does not match
// its commitment), "pairing was not confirmed" (here) or "pairing was not
// confirmed on NAME", "unexpected response ...", or the error of saving the
// peer store.
asio::awaitable<Result<PairedPeer>> pair_by_comparison(std::shared_ptr<Node> node,
                                                       std::shared_ptr<Comparisons> comparisons, NodeAddress target);

}  // namespace tavro
