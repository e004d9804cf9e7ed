#include "core/files/blake3_hash.hpp"

#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "core/files/resume_key.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

using test::run_command;
using test::shell_quote;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string b3sum(const std::filesystem::path& file, const std::string& options = "") {
  auto r = run_command("b3sum --no-names " + options + " " + shell_quote(file.string()));
  EXPECT_EQ(r.status, 0);
  return r.out.substr(0, 64);
}

// Sizes around BLAKE3's 1 KiB chunks and the SIMD batch widths, the empty
// input, and a few MiB that take the multi-threaded-width code paths.
TEST(Blake3, DigestMatchesB3sumOnRealFiles) {
  test::TempDir dir;
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 16u * 1024 + 1, 3u * 1024 * 1024 + 7}) {
    SCOPED_TRACE(size);
    auto file = dir.path / ("f" + std::to_string(size));
    std::string data = test::noise(size, static_cast<std::uint32_t>(size));
    test::write_bytes(file, data);
    EXPECT_EQ(hex_encode(blake3_digest(bytes_of(data))), b3sum(file));
  }
}

TEST(Blake3, FeedingInPiecesGivesTheOneShotDigest) {
  std::string data = test::noise(700'000);
  auto h = Blake3Hasher::plain();
  std::size_t pos = 0;
  for (std::size_t piece : {1u, 63u, 1024u, 262'144u, 5000u}) {
    h.update(bytes_of(data.substr(pos, piece)));
    pos += piece;
  }
  h.update(bytes_of(data.substr(pos)));
  EXPECT_EQ(h.finish(), blake3_digest(bytes_of(data)));
  // Finishing leaves the hasher usable.
  EXPECT_EQ(h.finish(), blake3_digest(bytes_of(data)));
}

TEST(Blake3, KeyDerivationMatchesB3sum) {
  test::TempDir dir;
  auto file = dir.path / "material";
  std::string material = test::noise(5000);
  test::write_bytes(file, material);
  auto h = Blake3Hasher::derive_key(std::string(resume_key_context));
  h.update(bytes_of(material));
  EXPECT_EQ(hex_encode(h.finish()),
            b3sum(file, "--derive-key " + shell_quote(std::string(resume_key_context))));
}

}  // namespace
}  // namespace tavro
