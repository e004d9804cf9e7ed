// HTTP heads a relay or its client could be sent: parsing never crashes, and
// what is accepted is a head the other side could have written.

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "endpoint/https/http_head.hpp"
#include "endpoint/relay/protocol.hpp"

namespace http = tavro::net::http;
namespace relay = tavro::net::relay;

namespace {

// Every accepted head is bounded and well framed, its fields are tokens and
// its Content-Length agrees with every such field.
void check_fields(std::string_view head, const http::Fields& fields) {
  if (!head.ends_with("\r\n\r\n") || head.size() > http::max_head) std::abort();
  for (const auto& field : fields.list) {
    if (field.name.empty() || field.name.find_first_of(" \t\r\n:") != std::string_view::npos) std::abort();
    if (field.value.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (http::iequals(field.name, "transfer-encoding")) std::abort();
    if (http::iequals(field.name, "content-length") &&
        (!fields.content_length || field.value.find_first_not_of("0123456789") != std::string_view::npos))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto end = http::find_head_end(text);
  auto head = end ? text.substr(0, *end) : text;
  if (auto request = http::parse_request(head)) {
    check_fields(head, request->fields);
    if (!request->target.starts_with('/') || request->target.find(' ') != std::string_view::npos) std::abort();
  }
  if (auto response = http::parse_response(head)) {
    check_fields(head, response->fields);
    if (response->status < 100 || response->status > 999) std::abort();
  }
  if (auto target = relay::parse_upgrade_request(head)) {
    if (!head.ends_with("\r\n\r\n") || head.size() > http::max_head) std::abort();
  } else if (target.error() != 400 && target.error() != 404 && target.error() != 426) {
    std::abort();
  }
  (void)relay::parse_upgrade_response(head);
  return 0;
}
