// DNS queries anyone can send the lookup service, and DNS messages a device
// reads: decoding never crashes, and every answer the server gives parses,
// answers the query's id and fits its transport; over UDP, to an asker that
// proved no address, it is never longer than the query.

#include <algorithm>
#include <cstdlib>
#include <span>

#include "endpoint/dns/message.hpp"
#include "relay/lookup_dns.hpp"

namespace dns = tavro::net::dns;
namespace relay = tavro::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto m = dns::decode(bytes)) (void)dns::encode(*m);
  // One stored record, under the key whose label is all 'a's.
  relay::FindRecord find = [](const tavro::net::relay::Key& key)
      -> std::expected<std::optional<std::vector<uint8_t>>, std::string> {
    if (key[0] == 0) return std::vector<uint8_t>(1000, 0x5a);
    return std::nullopt;
  };
  for (auto transport : {relay::DnsTransport::udp, relay::DnsTransport::tcp}) {
    const relay::DnsAsker asker{asio::ip::make_address("192.0.2.1"), relay::CookieSecret{7}, 1'800'000'000};
    auto reply = relay::answer_dns_query(bytes, "lookup.test", transport, find, asker);
    if (!reply) continue;
    auto m = dns::decode(*reply);
    if (!m || !m->response || size < 2 || m->id != (data[0] << 8 | data[1])) std::abort();
    if (transport == relay::DnsTransport::udp && reply->size() > std::min(size, size_t{relay::max_dns_udp_answer}))
      std::abort();
  }
  if (auto slip = relay::slip_answer(bytes); slip && slip->size() > size) std::abort();
  return 0;
}
