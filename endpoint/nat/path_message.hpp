#pragma once

// The messages by which the two ends of a relayed connection find a direct
// path beneath it: each tells the other where it might be reached
// (candidates, sent through the relay), and each sends probes straight to
// those addresses from its QUIC socket; a probe that arrives is answered
// from there, and that answer proves a direct path both ways.
//
// Every message is sealed with crypto_box (X25519 + XSalsa20-Poly1305) under
// a key both ends derive from their Ed25519 device keys, so only the
// connection's peer can make one we accept, a relay cannot forge or read the
// candidates it carries, and an answer cannot be made up by whoever sees a
// probe go by. Its first byte lies in 4..15, which RFC 9443's
// demultiplexing gives to no protocol: QUIC always sets bit 0x40 and STUN
// starts with 0..3, so all three share one socket without ambiguity.
//
// An answer is never larger than a probe, so nobody can use answers to
// send more towards a forged source than the probes cost.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "endpoint/node_address.hpp"

namespace tavro::net {

// Chosen by the receiver of probes and told in its candidates: the probes
// it gets carry it in clear, so it finds the connection they are for
// without trying every key.
using PathTag = std::array<uint8_t, 8>;
using PathTransaction = std::array<uint8_t, 12>;

// The crypto_box key shared by this device and one peer.
struct PathKey {
  std::array<uint8_t, 32> shared{};
  ~PathKey();
};

// Candidates told at most; more in a message make it malformed.
inline constexpr size_t max_path_candidates = 8;
// The size of every probe, and the largest answer.
inline constexpr size_t path_probe_size = 90;

struct PathCandidates {
  PathTag tag{};  // to put in the probes sent to us
  std::vector<asio::ip::udp::endpoint> addresses;
};
struct PathProbe {
  PathTransaction transaction{};
  PathTag reply_to{};  // the prober's own tag, for the answer
};
struct PathAnswer {
  PathTransaction transaction{};
  asio::ip::udp::endpoint seen_from;  // where the probe came from
};
using PathMessage = std::variant<PathCandidates, PathProbe, PathAnswer>;

// The key between `own_seed` (an Ed25519 seed) and the peer's Ed25519 public
// key; none when `peer` is no valid public key.
std::optional<PathKey> path_key(const std::array<uint8_t, 32>& own_seed, const NodeId& peer);

// Whether `datagram` is laid out as a path message (by its first byte and
// length), not as QUIC or STUN.
bool is_path_message(std::span<const uint8_t> datagram);
// The receiver's tag a probe or answer carries in clear.
std::optional<PathTag> path_message_tag(std::span<const uint8_t> datagram);

// Seals `message` for the peer; `to` is the receiver's tag (zero for
// candidates, which travel through the relay and name their path so).
std::vector<uint8_t> seal_path_message(const PathKey& key, const PathTag& to, const PathMessage& message);
// The message, if `datagram` was sealed under `key` and is well-formed.
std::optional<PathMessage> open_path_message(const PathKey& key, std::span<const uint8_t> datagram);
// The decoding of an opened message's body (its kind byte first), which
// open_path_message uses once the seal checked out.
std::optional<PathMessage> decode_path_body(std::span<const uint8_t> body);

}  // namespace tavro::net
