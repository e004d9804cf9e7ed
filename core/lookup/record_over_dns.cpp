#include "core/lookup/record_over_dns.hpp"

#include <asio/ip/udp.hpp>

#include <fmt/format.h>

#include "core/lookup/record_dns_name.hpp"
#include "endpoint/dns/client.hpp"

namespace tavro {
namespace {

asio::ip::udp::endpoint endpoint_of(const SocketAddress& a) {
  if (a.family == SocketAddress::Family::V4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.ip.begin(), 16, b.begin());
  return {asio::ip::address_v6(b), a.port};
}

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct CheckedRecord {
  AddressRecord record;
  std::vector<uint8_t> bytes;
};

asio::awaitable<Result<std::optional<CheckedRecord>>> newest_record_over_dns(
    asio::any_io_executor executor, SocketAddress server, std::string zone, PeerId peer,
    std::chrono::milliseconds timeout, std::shared_ptr<net::dns::CookieJar> cookies) {
  auto normalized = normalize_dns_zone(zone);
  if (!normalized) co_return fail(fmt::format("\"{}\" is not a DNS zone name", zone));
  auto name = record_dns_name(peer, *normalized);
  auto texts = co_await net::dns::fetch_txt(executor, endpoint_of(server), name, timeout, std::move(cookies));
  if (!texts) co_return fail(fmt::format("cannot look up {} in DNS: {}", peer.to_string(), texts.error().text()));
  std::optional<CheckedRecord> newest;
  std::optional<Error> first_refusal;
  for (auto& bytes : *texts) {
    auto record = verify_record(bytes, peer, unix_now());
    if (!record) {
      if (!first_refusal) first_refusal = record.error();
      continue;
    }
    if (!newest || is_newer(*record, newest->record)) newest = CheckedRecord{std::move(*record), std::move(bytes)};
  }
  if (!newest && first_refusal) {
    co_return fail(fmt::format("the address record for {} in DNS is refused", peer.to_string()), *first_refusal);
  }
  co_return newest;
}

// Not a lambda: a coroutine lambda's captures die with the lambda, its
// parameters live in the coroutine frame.
asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> record_bytes_over_dns(
    asio::any_io_executor executor, SocketAddress server, std::string zone, PeerId peer,
    std::chrono::milliseconds timeout, std::shared_ptr<net::dns::CookieJar> cookies) {
  auto found =
      co_await newest_record_over_dns(std::move(executor), server, std::move(zone), peer, timeout, std::move(cookies));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::nullopt;
  co_return std::move((*found)->bytes);
}

}  // namespace

asio::awaitable<Result<std::optional<AddressRecord>>> lookup_record_over_dns(
    asio::any_io_executor executor, SocketAddress server, std::string zone, PeerId peer,
    std::chrono::milliseconds timeout, std::shared_ptr<net::dns::CookieJar> cookies) {
  auto found =
      co_await newest_record_over_dns(std::move(executor), server, std::move(zone), peer, timeout, std::move(cookies));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::nullopt;
  co_return std::move((*found)->record);
}

LookupSource dns_lookup_source(asio::any_io_executor executor, DnsLookupServer server,
                               std::chrono::milliseconds timeout) {
  LookupSource source;
  source.name = server.text;
  source.fetch = [executor = std::move(executor), server = std::move(server), timeout,
                  cookies = std::make_shared<net::dns::CookieJar>()](
                     PeerId peer) -> asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> {
    return record_bytes_over_dns(executor, server.server, server.zone, peer, timeout, cookies);
  };
  return source;
}

}  // namespace tavro
