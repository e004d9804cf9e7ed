#pragma once

// A RecentKeys kept in a file too, so that what a receiver remembers
// outlives a crash of its program: the entries as one JSON array, oldest
// first, each with the wall-clock time it was remembered at ("at",
// milliseconds since 1970). The file is replaced whole, atomically, after
// each change; the memory's capacity bounds it.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "core/base/recent_keys.hpp"

namespace tavro {

// The N bytes that `entry[name]` holds as lower-case hexadecimal, none when
// it holds anything else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_field(const nlohmann::json& entry, const char* name) {
  auto field = entry.find(name);
  if (field == entry.end() || !field->is_string()) return std::nullopt;
  auto bytes = hex_decode_lower(field->template get_ref<const std::string&>());
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// `encode(key, value)` gives an entry's JSON object; "at" is added to it.
template <class Key, class Value, class Encode>
Result<void> save_recent_keys(const RecentKeys<Key, Value>& recent, const std::filesystem::path& path,
                              Encode&& encode) {
  const auto steady_now = std::chrono::steady_clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  nlohmann::json entries = nlohmann::json::array();
  recent.each([&](const Key& key, const Value& value, std::chrono::steady_clock::time_point at) {
    nlohmann::json entry = encode(key, value);
    const auto wall = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - at);
    entry["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    entries.push_back(std::move(entry));
  });
  return replace_file(path, entries.dump());
}

// Fills `recent` from the file at `path`. `decode(entry)` gives the key and
// value of one JSON entry, none when it is unreadable; such an entry, one
// from the future or one older than the memory's window is skipped. A
// missing file is an empty memory; an unreadable one is reported and
// otherwise treated as empty, since all it costs is a second copy of an item
// that comes again.
template <class Key, class Value, class Decode>
void load_recent_keys(RecentKeys<Key, Value>& recent, const std::filesystem::path& path, Decode&& decode) {
  auto text = read_file_if_exists(path);
  if (!text) {
    spdlog::warn("could not read {}: {}", utf8_from_path(path), text.error().text());
    return;
  }
  if (!*text) return;
  auto entries = nlohmann::json::parse(**text, nullptr, false);
  if (!entries.is_array()) {
    spdlog::warn("{} is not a list of remembered items; starting without it", utf8_from_path(path));
    return;
  }
  const auto steady_now = std::chrono::steady_clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("at") || !entry["at"].is_number_integer()) continue;
    const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(entry["at"].get<std::int64_t>()));
    if (wall > wall_now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall_now - wall);
    if (age >= recent.window_length()) continue;
    std::optional<std::pair<Key, Value>> item = decode(entry);
    if (!item) continue;
    recent.remember(item->first, std::move(item->second), steady_now - age);
  }
}

}  // namespace tavro
