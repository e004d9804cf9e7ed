#include "desktop/app/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/base/random.hpp"
#include "core/base/wire.hpp"
#include "desktop/os/host_name.hpp"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// A seed that is wiped from memory when it goes out of scope.
struct SeedBuffer {
  std::vector<std::uint8_t> bytes;
  ~SeedBuffer() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

SeedBuffer fresh_seed() {
  SeedBuffer seed{std::vector<std::uint8_t>(32)};
  random_bytes(seed.bytes);
  return seed;
}

DeviceKey key_from(const SeedBuffer& seed) {
  return DeviceKey::from_seed(std::span<const std::uint8_t, 32>(seed.bytes.data(), 32));
}

Result<SeedBuffer> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot read " + utf8_from_path(path), errno));
  SeedBuffer seed{std::vector<std::uint8_t>(33)};
  std::size_t got = 0;
  while (got < seed.bytes.size()) {
    ssize_t n = ::read(fd, seed.bytes.data() + got, seed.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // 33 bytes read means the file is longer than a key.
  if (got != 32) return fail("not a key");
  seed.bytes.resize(32);
  return seed;
}

Result<void> write_key_file(const fs::path& path, const SeedBuffer& seed) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(os_error("cannot create folder " + utf8_from_path(path.parent_path()), ec.value()));
  // Owner-only from the first byte: the file is the device's secret.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot write " + utf8_from_path(path), errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < seed.bytes.size()) {
    ssize_t n = ::write(fd, seed.bytes.data() + done, seed.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error("cannot write " + utf8_from_path(path), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return std::unexpected(os_error("cannot write " + utf8_from_path(path), errno));
  return {};
}

// The entry's secret once the store can say what it holds: a locked store is
// offered to the user's unlock prompt once, then watched until someone
// unlocks it. Making a key meanwhile would replace the device's identity.
Result<os::StoredSecret> read_when_unlocked(const os::CredentialEntry& entry, std::chrono::milliseconds poll) {
  auto stored = entry.read_secret(true);
  if (stored && stored->state == os::StoredSecret::State::locked) {
    spdlog::warn("credential store is locked; waiting for it to be unlocked");
    while (stored && stored->state == os::StoredSecret::State::locked) {
      std::this_thread::sleep_for(poll);
      stored = entry.read_secret(false);
    }
    if (stored) spdlog::info("credential store unlocked");
  }
  return stored;
}

// The key file's key, or a new key written there.
Result<DeviceKey> key_from_file(const fs::path& path) {
  if (auto existing = read_key_file(path)) return key_from(*existing);
  SeedBuffer seed = fresh_seed();
  if (auto written = write_key_file(path, seed); !written) return std::unexpected(written.error());
  return key_from(seed);
}

}  // namespace

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  DeviceKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  std::array<std::uint8_t, 64> secret;
  // Fails only without any system random source, when nothing here works.
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(key.public_key.bytes.data(), secret.data(), key.seed.data());
  sodium_memzero(secret.data(), secret.size());
  return key;
}

DeviceKey::~DeviceKey() { sodium_memzero(seed.data(), seed.size()); }

Result<DeviceKey> load_or_create_key(const fs::path& data_dir, const OpenCredential& open_credential,
                                     std::chrono::milliseconds unlock_poll) {
  const fs::path path = data_dir / path_from_utf8(key_file_name);
  auto entry = open_credential(credential_service, credential_account);
  if (!entry) {
    spdlog::warn("credential store error: {}; using key file", entry.error().text());
    return key_from_file(path);
  }
  auto stored = read_when_unlocked(*entry, unlock_poll);
  if (!stored) {
    spdlog::warn("credential store error: {}; using key file", stored.error().text());
    return key_from_file(path);
  }
  SeedBuffer existing{std::move(stored->bytes)};
  if (stored->state == os::StoredSecret::State::present && existing.bytes.size() == 32) return key_from(existing);
  // A key file from a time the store could not be written is this device's
  // identity; a new key is made only when neither holds one.
  if (stored->state == os::StoredSecret::State::absent) {
    if (auto from_file = read_key_file(path)) return key_from(*from_file);
  }
  SeedBuffer seed = fresh_seed();
  if (!entry->write_secret(seed.bytes)) {
    spdlog::warn("credential store unavailable, using key file");
    return key_from_file(path);
  }
  return key_from(seed);
}

std::string device_name_from_host(std::string host) {
  if (!is_valid_utf8(host)) {
    std::string clean;
    for (unsigned char c : host) clean += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xef\xbf\xbd";
    host = clean;
  }
  static constexpr std::string_view suffix = ".local";
  while (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    host.resize(host.size() - suffix.size());
  // The host label: a fully qualified name loses its domain.
  host.resize(std::min(host.size(), host.find('.')));
  return host.empty() ? "Tavro device" : host;
}

std::string device_name() { return device_name_from_host(os::host_name().value_or("")); }

}  // namespace tavro
