#pragma once

// Which paired device a PEER argument names: a whole id, the start of one
// (at least 8 hex digits) or a name. Pure, so its rules are tested alone.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tavro::cli {

struct KnownPeer {
  std::string id;  // 64 lower-case hex digits
  std::string name;
};

// The shortest id prefix that counts.
inline constexpr std::size_t min_id_prefix = 8;

// The one paired device `text` names. `own_id` is this device's, when known.
// Fails with "no paired device has the id X", "no paired device has an id
// starting with X", "no paired device is named X", "X is this device itself",
// or "X matches more than one paired device:" followed by one line per
// candidate ("  ID  NAME").
Result<KnownPeer> choose_peer(const std::vector<KnownPeer>& peers, const std::optional<std::string>& own_id,
                              const std::string& text);

}  // namespace tavro::cli
