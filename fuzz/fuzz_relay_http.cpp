// HTTP heads a relay or its client could be sent: parsing never crashes, and
// what is accepted is a head the other side could have written.

#include <cstdlib>
#include <string_view>

#include "endpoint/relay/protocol.hpp"

namespace relay = tavro::net::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto end = relay::find_head_end(text);
  auto head = end ? text.substr(0, *end) : text;
  if (auto target = relay::parse_upgrade_request(head)) {
    if (!head.ends_with("\r\n\r\n") || head.size() > relay::max_http_head) std::abort();
  } else if (target.error() != 400 && target.error() != 404 && target.error() != 426) {
    std::abort();
  }
  (void)relay::parse_upgrade_response(head);
  return 0;
}
