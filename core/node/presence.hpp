#pragma once

// Whether a paired device counts as there, from what this device knows of
// it; the window's dot and header and the command line's list read the same
// answer. This is this program's own design: presence is never assumed, it
// is a live connection, something heard from the device lately, or an
// answer to a quiet probe (a connection attempt with no request).

#include <chrono>
#include <optional>

namespace tavro {

using PresenceClock = std::chrono::steady_clock;

// How long a device counts as there after it was last heard from (its own
// connection, an answer to ours) or announced itself on the local network.
inline constexpr std::chrono::seconds presence_window{60};
// Local discovery announces once a minute; an announcement may come a
// little late without the device going away.
inline constexpr std::chrono::seconds announcement_slack{5};
// A working connection hears a keep-alive's answer every few seconds (a
// third of the 30 s idle timeout); one silent this long has lost its peer,
// although QUIC has not given up on it yet.
inline constexpr std::chrono::seconds live_silence{20};

struct PresenceFacts {
  bool live_connection = false;
  std::optional<PresenceClock::time_point> heard;      // last heard from
  std::optional<PresenceClock::time_point> announced;  // last announced itself nearby
};

bool is_present(const PresenceFacts& facts, PresenceClock::time_point now);

}  // namespace tavro
