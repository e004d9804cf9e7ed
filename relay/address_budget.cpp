#include "relay/address_budget.hpp"

namespace tavro::relay {

bool admit_request(std::map<asio::ip::address, TokenBucket>& budgets, const AddressBudgetLimits& limits,
                   const asio::ip::address& address, TokenBucket::Clock::time_point now) {
  auto it = budgets.find(address);
  if (it == budgets.end()) {
    if (budgets.size() >= limits.max_addresses) {
      for (auto at = budgets.begin(); at != budgets.end();) {
        (void)at->second.take(0, now);  // refills up to now
        at = at->second.tokens >= at->second.burst ? budgets.erase(at) : std::next(at);
      }
      if (budgets.size() >= limits.max_addresses) return false;
    }
    it = budgets.emplace(address, TokenBucket(limits.rate, limits.burst, now)).first;
  }
  auto& bucket = it->second;
  // A refused request costs nothing, so a flood is held at the rate rather
  // than pushing the address ever further into debt.
  (void)bucket.take(0, now);
  if (bucket.tokens < 1) return false;
  (void)bucket.take(1, now);
  return true;
}

}  // namespace tavro::relay
