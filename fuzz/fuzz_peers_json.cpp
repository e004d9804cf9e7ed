// peers.json as it could be found on disk: reading never crashes, and what
// reads writes back as text that reads to the same peers.

#include <cstdlib>
#include <string_view>

#include "core/peers/peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peers = tavro::peers_from_json(text);
  if (!peers) return 0;
  auto again = tavro::peers_from_json(tavro::peers_to_json(*peers));
  if (!again || *again != *peers) std::abort();
  return 0;
}
