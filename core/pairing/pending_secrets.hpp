#pragma once

// The secrets of pairing codes that are still accepted. Held by what makes
// codes and what accepts pairings (install_pairing); never persisted.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavro {

using Secret = std::array<std::uint8_t, 32>;

inline constexpr std::chrono::seconds pairing_code_lifetime{600};

struct PendingSecrets {
  using Clock = std::chrono::steady_clock;

  // Purges expired entries and adds `secret`, live until now + 600 s.
  void add(const Secret& secret, Clock::time_point now);

  // Purges expired entries, then removes and reports the entry equal to
  // `secret`. Every entry checked is compared in constant time over all 32
  // bytes.
  bool take(const Secret& secret, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    Secret secret;
    Clock::time_point expires;
  };
  void purge_expired(Clock::time_point now);

  mutable std::mutex lock;
  std::vector<Entry> entries;
};

}  // namespace tavro
