#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

struct PairedPeer {
  PeerId id;
  DeviceInfo device;  // normalised name and kind, as learned at pairing
  NodeAddress addr;   // stored and used as received, even when addr.id != id
  std::uint64_t paired_at = 0;  // seconds since 1970, UTC
  bool operator==(const PairedPeer&) const = default;
};

// The paired devices in insertion order (new and re-paired ones at the end),
// kept in memory and in peers.json. Every method is safe from any thread.
struct PeerStore {
  // Missing file: an empty store. Fails with the read error, or with
  // "corrupt peer file <path>" caused by what was wrong with the text.
  static Result<std::shared_ptr<PeerStore>> load(std::filesystem::path path);

  std::optional<PairedPeer> get(const PeerId& id) const;
  bool is_paired(const PeerId& id) const;
  std::vector<PairedPeer> list() const;

  // Replaces any entry with the same id by `peer`, appended at the end, then
  // saves. A failed save keeps the change in memory and returns the error.
  Result<void> upsert(PairedPeer peer);
  // Gives the entry `addr` where it stands in the list, then saves. An
  // unknown id (unpaired meanwhile) or an unchanged address writes nothing.
  Result<void> set_address(const PeerId& id, const NodeAddress& addr);
  // Removes the entry and saves; an unknown id succeeds without writing.
  Result<void> remove(const PeerId& id);
  Result<void> save() const;

  const std::filesystem::path& path() const { return file; }

  explicit PeerStore(std::filesystem::path path, std::vector<PairedPeer> peers = {})
      : file(std::move(path)), entries(std::move(peers)) {}

 private:
  std::filesystem::path file;
  mutable std::shared_mutex lock;
  std::vector<PairedPeer> entries;
  // Two saves share the temporary file; writing it is serialised so one
  // cannot interleave its bytes with the other's.
  mutable std::mutex save_lock;
};

// peers.json text: pretty, two-space indents, keys in their fixed order,
// non-ASCII as UTF-8, "[]" when empty, no final newline.
std::string peers_to_json(const std::vector<PairedPeer>& peers);

// Keys in any order, unknown keys ignored, every known key required.
Result<std::vector<PairedPeer>> peers_from_json(std::string_view text);

std::string_view device_kind_json(DeviceKind kind);  // "windows"
std::optional<DeviceKind> device_kind_from_json(std::string_view text);

}  // namespace tavro
