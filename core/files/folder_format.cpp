#include "core/files/folder_format.hpp"

#include <array>

#include "core/base/hex.hpp"
#include "core/files/blake3_hash.hpp"

namespace tavro {

namespace {

// Apart from the file key's context, so no folder's listing can collide
// with a file's name, size and time.
constexpr std::string_view folder_key_context = "tavro 2027-01-02 folder archive listing";

void put_u64(Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  h.update(out);
}

void put_text(Blake3Hasher& h, std::string_view s) {
  put_u64(h, s.size());
  h.update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace

std::string folder_archive_comment(const ResumeKey& key) { return "tavro-folder:" + hex_encode(key); }

ResumeKey folder_resume_key(std::string_view archive_name, std::span<const ZipMember> members) {
  auto h = Blake3Hasher::derive_key(std::string(folder_key_context));
  put_text(h, archive_name);
  put_u64(h, members.size());
  for (const ZipMember& m : members) {
    put_text(h, m.name);
    h.update(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(m.folder ? 1 : 0)});
    put_u64(h, m.size);
    put_u64(h, m.modified);
  }
  return h.finish();
}

}  // namespace tavro
