#include "core/lookup/record_signer.hpp"

#include "core/lookup/dht_item.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace tavro {
namespace {

// Access to the seed is switched on and off around each signature; the
// switch is per page, so signatures take turns.
std::mutex& access_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<std::shared_ptr<const RecordSigner>> RecordSigner::make(std::span<const std::uint8_t, 32> seed) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  auto* memory = static_cast<std::uint8_t*>(sodium_malloc(seed.size()));
  if (memory == nullptr) return fail("cannot hold the device key for signing address records");
  std::memcpy(memory, seed.data(), seed.size());
  sodium_mprotect_noaccess(memory);
  return std::shared_ptr<const RecordSigner>(new RecordSigner(memory));
}

Result<std::vector<std::uint8_t>> RecordSigner::sign(const AddressRecord& record) const {
  std::lock_guard guard(access_lock());
  sodium_mprotect_readonly(seed_);
  auto signed_record = sign_record(record, std::span<const std::uint8_t, 32>(seed_, 32));
  sodium_mprotect_noaccess(seed_);
  return signed_record;
}

std::array<std::uint8_t, 64> RecordSigner::sign_dht_item(std::string_view salt, std::int64_t seq,
                                                          std::string_view bencoded_value) const {
  std::lock_guard guard(access_lock());
  sodium_mprotect_readonly(seed_);
  auto signature = tavro::sign_dht_item(std::span<const std::uint8_t, 32>(seed_, 32), salt, seq, bencoded_value);
  sodium_mprotect_noaccess(seed_);
  return signature;
}

RecordSigner::~RecordSigner() {
  // Zeroes the bytes before giving the pages back.
  sodium_free(seed_);
}

}  // namespace tavro
