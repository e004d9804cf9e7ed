#pragma once

// Returning the heap's free memory to the system once a burst of traffic is
// over: after a look at the node finds it quiet (no transfer running, no
// request since the look before) following some activity.

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavro {

struct App;

// Decides, look by look, when to trim. Pure: given the node's activity
// count and its running transfers at each look.
struct TrimPolicy {
  std::uint64_t last_seen = 0;   // the activity count at the look before
  std::uint64_t trimmed_at = 0;  // the activity count at the last trim

  // Whether to trim now; counts this look.
  bool look(std::uint64_t activity, std::size_t running_transfers);
};

inline constexpr std::chrono::seconds heap_trim_interval{5};

// Looks every heap_trim_interval until the node closes.
void spawn_heap_trimmer(std::shared_ptr<App> app);

}  // namespace tavro
