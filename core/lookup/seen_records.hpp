#pragma once

// The highest address record sequence number seen from each paired device,
// kept across restarts. A record a device signed once stays valid for a day,
// so without this an attacker who captured it could hand it back from any
// lookup source after the device moved and steer us to where it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"

namespace tavro {

struct SeenRecords {
  // An empty `path` keeps what is seen in memory only.
  // Missing file: nothing seen yet. A file that does not read back fails
  // with "corrupt record sequence file <path>" caused by what was wrong.
  static Result<std::shared_ptr<SeenRecords>> load(std::filesystem::path path);

  // 0 when nothing was seen from `peer`.
  std::uint64_t highest(const PeerId& peer) const;

  // Raises what is kept for `peer` to `seq` and saves the file, keeping only
  // devices for which `paired` holds, so what others can make us keep is
  // bounded by our own paired devices. A lower or equal `seq` writes nothing.
  // A failed save keeps the change in memory and returns the error.
  // (Unpaired devices go at the next note; until then their entry is only a
  // number.)
  Result<void> note(const PeerId& peer, std::uint64_t seq, const std::function<bool(const PeerId&)>& paired);

  explicit SeenRecords(std::filesystem::path path, std::map<PeerId, std::uint64_t> seen = {})
      : file(std::move(path)), entries(std::move(seen)) {}

 private:
  std::filesystem::path file;
  mutable std::mutex lock;
  std::map<PeerId, std::uint64_t> entries;
};

// The file's text: one JSON object, peer ids (64 lowercase hexadecimal
// digits) to sequence numbers.
std::string seen_records_to_json(const std::map<PeerId, std::uint64_t>& seen);
Result<std::map<PeerId, std::uint64_t>> seen_records_from_json(std::string_view text);

}  // namespace tavro
