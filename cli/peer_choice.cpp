#include "cli/peer_choice.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/peer_id.hpp"

namespace tavro::cli {
namespace {

bool is_hex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Result<KnownPeer> choose_peer(const std::vector<KnownPeer>& peers, const std::optional<std::string>& own_id,
                              const std::string& text) {
  if (auto whole = parse_peer_id(text)) {
    const std::string id = whole->to_string();
    if (own_id && id == *own_id) return fail(text + " is this device itself");
    for (const auto& peer : peers)
      if (peer.id == id) return peer;
    return fail("no paired device has the id " + text);
  }
  const bool prefix = text.size() >= min_id_prefix && is_hex(text);
  const std::string start = lower(text);
  std::vector<KnownPeer> matches;
  for (const auto& peer : peers)
    if ((prefix && peer.id.starts_with(start)) || peer.name == text) matches.push_back(peer);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    std::string list = text + " matches more than one paired device:";
    for (const auto& peer : matches) list += "\n  " + peer.id + "  " + peer.name;
    return fail(std::move(list));
  }
  if (own_id && prefix && own_id->starts_with(start)) return fail(text + " is this device itself");
  if (prefix && text.size() == 64) return fail("no paired device has the id " + text);
  if (prefix) return fail("no paired device has an id starting with " + text);
  return fail("no paired device is named " + text);
}

}  // namespace tavro::cli
