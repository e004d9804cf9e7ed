#include "core/node/presence.hpp"

namespace tavro {

bool is_present(const PresenceFacts& facts, PresenceClock::time_point now) {
  if (facts.live_connection) return true;
  if (facts.heard && now - *facts.heard <= presence_window) return true;
  return facts.announced && now - *facts.announced <= presence_window + announcement_slack;
}

}  // namespace tavro
