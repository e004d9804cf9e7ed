#include "core/peers/peers.hpp"

#include <algorithm>

#include "core/base/atomic_file.hpp"
#include "core/base/path_text.hpp"

namespace tavro {

Result<std::shared_ptr<PeerStore>> PeerStore::load(std::filesystem::path path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::make_shared<PeerStore>(std::move(path));
  auto peers = peers_from_json(**text);
  if (!peers) return fail("corrupt peer file " + utf8_from_path(path), peers.error());
  return std::make_shared<PeerStore>(std::move(path), std::move(*peers));
}

std::optional<PairedPeer> PeerStore::get(const PeerId& id) const {
  std::shared_lock read(lock);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const PairedPeer& p) { return p.id == id; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

bool PeerStore::is_paired(const PeerId& id) const {
  std::shared_lock read(lock);
  return std::any_of(entries.begin(), entries.end(), [&](const PairedPeer& p) { return p.id == id; });
}

std::vector<PairedPeer> PeerStore::list() const {
  std::shared_lock read(lock);
  return entries;
}

Result<void> PeerStore::upsert(PairedPeer peer) {
  {
    std::unique_lock write(lock);
    std::erase_if(entries, [&](const PairedPeer& p) { return p.id == peer.id; });
    entries.push_back(std::move(peer));
  }
  return save();
}

Result<void> PeerStore::set_address(const PeerId& id, const NodeAddress& addr) {
  {
    std::unique_lock write(lock);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PairedPeer& p) { return p.id == id; });
    if (it == entries.end() || it->addr == addr) return {};
    it->addr = addr;
  }
  return save();
}

Result<void> PeerStore::remove(const PeerId& id) {
  std::size_t removed;
  {
    std::unique_lock write(lock);
    removed = std::erase_if(entries, [&](const PairedPeer& p) { return p.id == id; });
  }
  if (removed == 0) return {};
  return save();
}

Result<void> PeerStore::save() const {
  std::lock_guard serialise(save_lock);
  std::string text;
  {
    std::shared_lock read(lock);
    text = peers_to_json(entries);
  }
  return replace_file(file, text);
}

}  // namespace tavro
