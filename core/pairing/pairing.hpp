#pragma once

// Pairing by code (both sides) and unpairing.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/node/node.hpp"
#include "core/pairing/ticket.hpp"

namespace tavro {

// Makes a pairing code whose secret stays accepted for 600 seconds: the code
// text and its QR code as SVG. Waits up to 3 seconds for a relay connection
// when relays are configured, so the code names the home relay.
struct PairingCode {
  std::string code;
  std::string svg;
};
asio::awaitable<Result<PairingCode>> make_code(std::shared_ptr<Node> node);

// Pairs with the device that made `code`. Fails with "That isn't a Tavro
// pairing code.", "cannot pair a device with itself" (before any network
// work), "could not reach the other device" (with the cause), "pairing timed
// out", the Rejected code's text, "unexpected response ...", or the error of
// saving the peer store.
asio::awaitable<Result<PairedPeer>> pair(std::shared_ptr<Node> node, std::string code);

// Serves a Pair request that arrived from `remote`.
asio::awaitable<Result<void>> accept_pairing(std::shared_ptr<Node> node, PeerId remote, Request::Pair request,
                                             std::shared_ptr<QuicStream> io);

// Forgets `peer` on this side: closes its cached connection (code 0,
// "unpaired") and removes it from the store. Fails only with the save error.
asio::awaitable<Result<void>> unpair(std::shared_ptr<Node> node, PeerId peer);

// Seconds since 1970 by the system clock (0 before 1970).
std::uint64_t unix_now();

}  // namespace tavro
