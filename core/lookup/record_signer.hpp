#pragma once

// Holds the device key's seed for signing address records while the node
// publishes them: in memory of its own (locked, guarded, never swapped),
// readable only while signing, zeroed when the signer goes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <array>
#include <vector>

#include "core/lookup/address_record.hpp"
#include "core/base/error.hpp"

namespace tavro {

class RecordSigner {
 public:
  // Copies `seed`; the caller wipes its own copy. Fails when the protected
  // memory cannot be had.
  static Result<std::shared_ptr<const RecordSigner>> make(std::span<const std::uint8_t, 32> seed);

  // sign_record with the held seed; safe from any thread.
  Result<std::vector<std::uint8_t>> sign(const AddressRecord& record) const;
  // sign_dht_item (core/lookup/dht_item.hpp) with the held seed; safe from any
  // thread. Only BEP 44 texts are signed: they cannot pass for a record.
  std::array<std::uint8_t, 64> sign_dht_item(std::string_view salt, std::int64_t seq,
                                             std::string_view bencoded_value) const;

  RecordSigner(const RecordSigner&) = delete;
  RecordSigner& operator=(const RecordSigner&) = delete;
  ~RecordSigner();

 private:
  explicit RecordSigner(std::uint8_t* seed) : seed_(seed) {}
  std::uint8_t* seed_;  // 32 bytes from sodium_malloc, no access outside sign()
};

}  // namespace tavro
