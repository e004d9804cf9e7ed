#pragma once

// Pairing by code (both sides) and unpairing.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/node/node.hpp"
#include "core/pairing/pending_secrets.hpp"
#include "core/pairing/ticket.hpp"

namespace tavro {

// Makes `node` answer Pair requests from any device: one whose secret is
// that of a code made with the returned secrets, and still live by the
// node's clock, pairs its sender; any other is refused with
// InvalidPairingSecret and raises RequestRefused.
std::shared_ptr<PendingSecrets> install_pairing(const std::shared_ptr<Node>& node);

// Makes a pairing code whose secret `pending` (what install_pairing gave)
// accepts for 600 seconds: the code text and its QR code as SVG. Waits up to
// 3 seconds for a relay connection when relays are configured, so the code
// names the home relay.
struct PairingCode {
  std::string code;
  std::string svg;
};
asio::awaitable<Result<PairingCode>> make_code(std::shared_ptr<Node> node, std::shared_ptr<PendingSecrets> pending);

// Pairs with the device that made `code`. Fails with "That isn't a Tavro
// pairing code.", "cannot pair a device with itself" (before any network
// work), "could not reach the other device" (with the cause), "pairing timed
// out", the Rejected code's text, "unexpected response ...", or the error of
// saving the peer store.
asio::awaitable<Result<PairedPeer>> pair(std::shared_ptr<Node> node, std::string code);

// Forgets `peer` on this side: closes its cached connection (code 0,
// "unpaired") and removes it from the store. Fails only with the save error.
asio::awaitable<Result<void>> unpair(std::shared_ptr<Node> node, PeerId peer);

// Seconds since 1970 by the system clock (0 before 1970).
std::uint64_t unix_now();

}  // namespace tavro
