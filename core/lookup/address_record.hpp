#pragma once

// A device's signed address record: where it can be reached now, published
// to a lookup service so paired devices find it again after it moves.
//
// Bytes: the NodeAddress (as on the wire), the sequence number and the
// signing time (Unix seconds) as unsigned LEB128, then a 64-byte Ed25519
// signature by the device's own key over "tavro-address-record/1", a zero
// byte, and everything before the signature. At most 1000 bytes in all, so
// a record fits one DNS TXT answer and one DHT item.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

inline constexpr std::size_t max_record_size = 1000;
inline constexpr std::size_t record_signature_size = 64;

// A record is refused once this much older than its signing time; devices
// publish again well before (record_refresh_interval).
inline constexpr std::chrono::seconds record_lifetime{std::chrono::hours{24}};
inline constexpr std::chrono::seconds record_refresh_interval{std::chrono::hours{8}};
// How far a signing time may lie ahead of the reader's clock (clock skew).
inline constexpr std::chrono::seconds record_clock_skew{std::chrono::minutes{10}};

struct AddressRecord {
  NodeAddress addr;
  std::uint64_t seq = 0;   // larger is newer
  std::uint64_t time = 0;  // Unix seconds when signed
  bool operator==(const AddressRecord&) const = default;
};

// Signs `record` with the device key given by its 32-byte seed. Fails when
// the seed's public key is not `record.addr.id`, or when the record would
// exceed max_record_size (too many addresses).
Result<std::vector<std::uint8_t>> sign_record(const AddressRecord& record, std::span<const std::uint8_t, 32> seed);

// The record in `bytes`, its layout only: no signature or time check. Fails
// on a record over max_record_size, malformed fields, or bytes after the
// signature.
Result<AddressRecord> decode_record(std::span<const std::uint8_t> bytes);

// The record in `bytes` when it is what `expected` signed and still fresh at
// `now` (Unix seconds). Fails with the reason: oversize, malformed, a
// different key than `expected`, a bad signature, stale (signed more than
// record_lifetime ago) or signed in the future beyond record_clock_skew.
Result<AddressRecord> verify_record(std::span<const std::uint8_t> bytes, const PeerId& expected, std::uint64_t now);

// Whether `candidate` replaces `current`: only a larger sequence number does.
inline bool is_newer(const AddressRecord& candidate, const AddressRecord& current) {
  return candidate.seq > current.seq;
}

// A sequence number for a record signed at `now_ms` (Unix milliseconds) that
// is larger than `previous`, so a restarted device needs no stored counter.
inline std::uint64_t next_sequence(std::uint64_t previous, std::uint64_t now_ms) {
  return now_ms > previous ? now_ms : previous + 1;
}

}  // namespace tavro
