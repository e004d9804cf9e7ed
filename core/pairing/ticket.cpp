#include "core/pairing/ticket.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/base32.hpp"
#include "core/base/unicode.hpp"
#include "core/base/wire.hpp"

namespace tavro {

std::string pairing_code_text(const PairingTicket& ticket) {
  WireWriter w;
  write_node_address(w, ticket.addr);
  w.fixed(ticket.secret);
  write_device_info(w, ticket.device);
  return std::string(pairing_code_prefix) + base32_encode(w.out);
}

Result<PairingTicket> parse_code(std::string_view text) {
  text = trim_unicode_white_space(text);
  auto refuse = [] { return fail(std::string(not_a_pairing_code)); };
  if (text.size() < pairing_code_prefix.size()) return refuse();
  for (std::size_t i = 0; i < pairing_code_prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != pairing_code_prefix[i]) return refuse();
  }
  auto bytes = base32_decode(text.substr(pairing_code_prefix.size()));
  if (!bytes) return refuse();

  WireReader r{*bytes};
  auto addr = read_node_address(r);
  if (!addr) return refuse();
  auto secret = r.fixed<32>();
  if (!secret) return refuse();
  auto device = read_device_info(r);
  if (!device) return refuse();
  return PairingTicket{std::move(*addr), *secret, std::move(*device)};
}

}  // namespace tavro
