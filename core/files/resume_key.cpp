#include "core/files/resume_key.hpp"

#include <string>

#include "core/files/blake3_hash.hpp"

namespace tavro {

namespace {

std::array<std::uint8_t, 8> little_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace

ResumeKey resume_key(std::string_view name, std::uint64_t size, std::uint64_t modified_seconds) {
  auto h = Blake3Hasher::derive_key(std::string(resume_key_context));
  h.update({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  h.update(little_endian(size));
  h.update(little_endian(modified_seconds));
  return h.finish();
}

}  // namespace tavro
