#include "core/node/transfer_id.hpp"

#include <algorithm>

#include "core/base/hex.hpp"
#include "core/base/random.hpp"

namespace tavro {

TransferId new_transfer_id() { return random_array<16>(); }

std::string transfer_id_text(const TransferId& id) { return hex_encode(id); }

std::optional<TransferId> parse_transfer_id(std::string_view text) {
  auto bytes = hex_decode_lower(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  TransferId id;
  std::ranges::copy(*bytes, id.begin());
  return id;
}

}  // namespace tavro
