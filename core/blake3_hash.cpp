/*
 * Wraps the BLAKE3 library's incremental hasher, whose mode is fixed by how the state is
 * initialised.
 */
#include "core/blake3_hash.hpp"

namespace tavro {

Blake3Hasher Blake3Hasher::plain() {
  Blake3Hasher h;
  blake3_hasher_init(&h.state);
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(const std::string& context) {
  Blake3Hasher h;
  // The context is passed as a C string, so it ends at its first zero byte.
  blake3_hasher_init_derive_key(&h.state, context.c_str());
  return h;
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state, bytes.data(), bytes.size());
}

Digest Blake3Hasher::finish() const {
  Digest out;
  // Reads the state without changing it, so more updates may follow.
  blake3_hasher_finalize(&state, out.data(), out.size());
  return out;
}

Digest blake3_digest(std::span<const std::uint8_t> bytes) {
  auto h = Blake3Hasher::plain();
  h.update(bytes);
  return h.finish();
}

}  // namespace tavro
