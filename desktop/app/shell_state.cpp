#include "desktop/app/shell_state.hpp"

#include "core/base/hex.hpp"

namespace tavro {

void TransfersTable::put(const TransferId& id, TransferView view) {
  std::lock_guard guard(lock);
  entries.insert_or_assign(id, std::move(view));
}

std::optional<TransferView> TransfersTable::get(const TransferId& id) const {
  std::lock_guard guard(lock);
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// Finding and erasing share one lock, so when two callers take the same id only one gets the view.
std::optional<TransferView> TransfersTable::take(const TransferId& id) {
  std::lock_guard guard(lock);
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  auto view = std::move(it->second);
  entries.erase(it);
  return view;
}

std::optional<TransferId> TransfersTable::find_by_text(std::string_view text) const {
  std::lock_guard guard(lock);
  for (const auto& [id, view] : entries)
    if (hex_encode(id) == text) return id;
  return std::nullopt;
}

}  // namespace tavro
