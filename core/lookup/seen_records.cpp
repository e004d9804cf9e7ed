#include "core/lookup/seen_records.hpp"

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/path_text.hpp"

namespace tavro {

Result<std::shared_ptr<SeenRecords>> SeenRecords::load(std::filesystem::path path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::make_shared<SeenRecords>(std::move(path));
  auto seen = seen_records_from_json(**text);
  if (!seen) return fail("corrupt record sequence file " + utf8_from_path(path), seen.error());
  return std::make_shared<SeenRecords>(std::move(path), std::move(*seen));
}

std::uint64_t SeenRecords::highest(const PeerId& peer) const {
  std::lock_guard guard(lock);
  auto it = entries.find(peer);
  return it == entries.end() ? 0 : it->second;
}

Result<void> SeenRecords::note(const PeerId& peer, std::uint64_t seq,
                               const std::function<bool(const PeerId&)>& paired) {
  // Held across the write, so two notes cannot rename their files in the
  // opposite order of their changes; notes are rare (a record a lookup found).
  std::lock_guard guard(lock);
  auto& kept = entries[peer];
  if (seq <= kept) return {};
  kept = seq;
  std::erase_if(entries, [&](const auto& entry) { return !paired(entry.first); });
  if (file.empty()) return {};
  return replace_file(file, seen_records_to_json(entries));
}

std::string seen_records_to_json(const std::map<PeerId, std::uint64_t>& seen) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, seq] : seen) out[peer.to_string()] = seq;
  return out.dump(2);
}

Result<std::map<PeerId, std::uint64_t>> seen_records_from_json(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("expected a JSON object");
  std::map<PeerId, std::uint64_t> seen;
  for (const auto& [key, value] : json.items()) {
    auto peer = parse_peer_id(key);
    if (!peer) return fail("\"" + key + "\" is not a peer id", peer.error());
    if (!value.is_number_unsigned()) return fail("the sequence number of " + key + " is not an unsigned integer");
    seen[*peer] = value.get<std::uint64_t>();
  }
  return seen;
}

}  // namespace tavro
