#include "core/base/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tavro {

void random_bytes(std::span<std::uint8_t> out) {
  // sodium_init is idempotent and thread-safe; it fails only when the
  // system has no random source at all, and nothing here can work then.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(out.data(), out.size());
}

}  // namespace tavro
