#include "relay/lookup_dns.hpp"

#include <algorithm>

#include "core/lookup/record_dns_name.hpp"
#include "endpoint/dns/message.hpp"

namespace tavro::relay {
namespace {

namespace dns = net::dns;

constexpr uint16_t type_ixfr = 251;
constexpr uint16_t type_axfr = 252;

// Only the header: for queries whose question cannot be echoed.
std::vector<uint8_t> bare_answer(std::span<const uint8_t> query, dns::Rcode rcode) {
  // Reads the first three bytes unchecked, so the caller must have tested the length. A third byte
  // of 0x01 gives opcode 0 with recursion desired.
  dns::Message m;
  m.id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  m.response = true;
  m.opcode = static_cast<uint8_t>(query[2] >> 3 & 0x0f);
  m.recursion_desired = query[2] & 0x01;
  m.rcode = rcode;
  return dns::encode(m);
}

size_t size_limit(DnsTransport transport, const dns::Message& query) {
  if (transport == DnsTransport::tcp) return dns::max_message_size;
  if (!query.edns) return dns::classic_udp_size;
  // A client announcing less than the classic size still gets that much, and one announcing more
  // than our maximum is held to it.
  return std::clamp<size_t>(query.edns->udp_size, dns::classic_udp_size, max_dns_udp_answer);
}

}  // namespace

std::optional<std::vector<uint8_t>> answer_dns_query(std::span<const uint8_t> query, std::string_view zone,
                                                     DnsTransport transport, const FindRecord& find,
                                                     const DnsAsker& asker) {
  constexpr size_t header_size = 12;
  if (query.size() < header_size || (query[2] & 0x80) != 0) return std::nullopt;
  auto asked = dns::decode(query);
  if (!asked) return bare_answer(query, dns::Rcode::format_error);

  dns::Message reply;
  reply.id = asked->id;
  reply.response = true;
  reply.opcode = asked->opcode;
  reply.recursion_desired = asked->recursion_desired;
  bool proven = transport == DnsTransport::tcp;
  if (asked->edns) {
    reply.edns = dns::Edns{max_dns_udp_answer, 0, {}};
    const auto& cookie = asked->edns->cookie;
    if (!cookie.empty()) {
      proven = proven || server_cookie_holds(cookie, asker.address, asker.secret, asker.now);
      auto client_cookie = std::span(cookie).first<client_cookie_size>();
      auto server_cookie = make_server_cookie(client_cookie, asker.address, asker.secret, asker.now);
      reply.edns->cookie.assign(client_cookie.begin(), client_cookie.end());
      reply.edns->cookie.insert(reply.edns->cookie.end(), server_cookie.begin(), server_cookie.end());
    }
  }
  const size_t limit = proven ? size_limit(transport, *asked) : std::min(size_limit(transport, *asked), query.size());
  auto finish = [&](dns::Rcode rcode) {
    reply.rcode = rcode;
    auto bytes = dns::encode(reply);
    if (bytes.size() <= limit) return bytes;
    reply.truncated = true;
    reply.records.clear();
    bytes = dns::encode(reply);
    if (bytes.size() <= limit) return bytes;
    // The question and header are the query's own size, and an OPT without
    // options no longer than the query's: the cookie is too much...
    if (reply.edns) reply.edns->cookie.clear();
    bytes = dns::encode(reply);
    if (bytes.size() <= limit) return bytes;
    // ...or the query's name was compressed, and spelled out it is longer.
    reply.questions.clear();
    reply.edns.reset();
    return dns::encode(reply);
  };

  if (asked->opcode != 0) return finish(dns::Rcode::not_implemented);
  if (asked->questions.size() != 1) return finish(dns::Rcode::format_error);
  const auto& question = asked->questions.front();
  // The question goes back as it came, case included: some resolvers check
  // that (DNS 0x20 bit encoding).
  reply.questions.push_back({question.spelled, question.type, question.klass, question.spelled});
  if (asked->edns && asked->edns->version > 0) return finish(dns::Rcode::bad_version);
  if (question.klass != dns::class_in && question.klass != dns::class_any) return finish(dns::Rcode::refused);
  if (!is_in_dns_zone(question.name, zone)) return finish(dns::Rcode::refused);
  if (question.type == type_axfr || question.type == type_ixfr) return finish(dns::Rcode::refused);
  reply.authoritative = true;

  auto key = record_key_of_dns_name(question.name, zone);
  if (!key) {
    bool exists = question.name == zone || question.name == std::string(record_dns_prefix) + "." + std::string(zone);
    return finish(exists ? dns::Rcode::no_error : dns::Rcode::name_error);
  }
  auto found = find(*key);
  if (!found) {
    reply.authoritative = false;
    return finish(dns::Rcode::server_failure);
  }
  if (!*found) return finish(dns::Rcode::name_error);
  auto type = static_cast<dns::RecordType>(question.type);
  if (type == dns::RecordType::txt || type == dns::RecordType::any) {
    dns::Record answer;
    answer.name = question.spelled;
    answer.type = static_cast<uint16_t>(dns::RecordType::txt);
    answer.ttl = record_dns_ttl;
    answer.data = dns::split_txt(**found);
    reply.records.push_back(std::move(answer));
  }
  return finish(dns::Rcode::no_error);
}

std::optional<std::vector<uint8_t>> slip_answer(std::span<const uint8_t> query) {
  auto asked = dns::decode(query);
  if (!asked || asked->response || asked->questions.size() != 1) return std::nullopt;
  dns::Message reply;
  reply.id = asked->id;
  reply.response = true;
  reply.truncated = true;
  reply.opcode = asked->opcode;
  reply.recursion_desired = asked->recursion_desired;
  const auto& question = asked->questions.front();
  reply.questions.push_back({question.spelled, question.type, question.klass, question.spelled});
  auto bytes = dns::encode(reply);
  if (bytes.size() > query.size()) return std::nullopt;
  return bytes;
}

}  // namespace tavro::relay
