#include "core/pairing/pending_secrets.hpp"

#include <sodium.h>

namespace tavro {

void PendingSecrets::purge_expired(Clock::time_point now) {
  std::erase_if(entries, [&](const Entry& e) { return e.expires <= now; });
}

void PendingSecrets::add(const Secret& secret, Clock::time_point now) {
  std::lock_guard guard(lock);
  purge_expired(now);
  entries.push_back(Entry{secret, now + pairing_code_lifetime});
}

bool PendingSecrets::take(const Secret& secret, Clock::time_point now) {
  std::lock_guard guard(lock);
  purge_expired(now);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (sodium_memcmp(entries[i].secret.data(), secret.data(), secret.size()) == 0) {
      // The last entry takes the used one's place.
      entries[i] = entries.back();
      entries.pop_back();
      return true;
    }
  }
  return false;
}

std::size_t PendingSecrets::size() const {
  std::lock_guard guard(lock);
  return entries.size();
}

}  // namespace tavro
