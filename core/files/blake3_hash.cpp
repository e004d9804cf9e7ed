#include "core/files/blake3_hash.hpp"

namespace tavro {

namespace {

// The C library detects the processor's features on its first compression and
// keeps them in a plain global, so two threads hashing for the first time at
// once would both write it. Detecting once here, under the guard of a
// function-local static, orders that write before every later hash.
void detect_features_once() {
  static const bool detected = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out = 0;
    blake3_hasher_finalize(&h, &out, 1);
    return true;
  }();
  (void)detected;
}

}  // namespace

Blake3Hasher Blake3Hasher::plain() {
  detect_features_once();
  Blake3Hasher h;
  blake3_hasher_init(&h.state);
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(const std::string& context) {
  detect_features_once();
  Blake3Hasher h;
  blake3_hasher_init_derive_key(&h.state, context.c_str());
  return h;
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state, bytes.data(), bytes.size());
}

Digest Blake3Hasher::finish() const {
  Digest out;
  blake3_hasher_finalize(&state, out.data(), out.size());
  return out;
}

Digest blake3_digest(std::span<const std::uint8_t> bytes) {
  auto h = Blake3Hasher::plain();
  h.update(bytes);
  return h.finish();
}

}  // namespace tavro
