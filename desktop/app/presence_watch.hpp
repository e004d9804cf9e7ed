#pragma once

// Keeps the page's picture of who is there true: a "peers" event whenever a
// paired device comes or goes, and, while the window is shown, a quiet probe
// (a connection attempt, no request) of each absent device at most once a
// minute, less often while it keeps not answering. This is this program's
// own design; what counts as there is Node::is_present.

#include <chrono>
#include <memory>

namespace tavro {

struct App;

inline constexpr std::chrono::seconds probe_first_wait{60};
inline constexpr std::chrono::seconds probe_longest_wait{16 * 60};

// How long after a probe the next one of the same device may start: a
// minute after an answer, twice as long as before after none, up to
// probe_longest_wait.
std::chrono::seconds next_probe_wait(std::chrono::seconds previous, bool answered);

// Runs until the node closes.
void spawn_presence_watch(std::shared_ptr<App> app);

}  // namespace tavro
