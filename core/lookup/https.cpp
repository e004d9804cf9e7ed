#include "core/lookup/https.hpp"

#include <fmt/format.h>

#include "core/protocol/quic_stream.hpp"

namespace tavro {
namespace {

// A record is at most 1000 bytes; the rest is the answer's head.
constexpr std::size_t max_reply_bytes = 4096;

std::string host_header(const net::RelayUrl& service) {
  const bool literal_v6 = service.host.find(':') != std::string::npos;
  auto host = literal_v6 ? "[" + service.host + "]" : service.host;
  return service.port == 443 ? host : fmt::format("{}:{}", host, service.port);
}

std::string request_head(std::string_view method, const net::RelayUrl& service, const PeerId& key) {
  return fmt::format("{} /lookup/{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, key.to_string(),
                     host_header(service));
}

}  // namespace

std::string lookup_put_request(const net::RelayUrl& service, const PeerId& key, std::span<const std::uint8_t> record) {
  auto request = request_head("PUT", service, key);
  request += fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", record.size());
  request.append(reinterpret_cast<const char*>(record.data()), record.size());
  return request;
}

std::string lookup_get_request(const net::RelayUrl& service, const PeerId& key) {
  return request_head("GET", service, key) + "\r\n";
}

asio::awaitable<Result<PublishAnswer>> publish_record(std::shared_ptr<net::HttpsClient> https,
                                                      net::RelayUrl service, PeerId key, std::vector<std::uint8_t> record,
                                                      std::chrono::milliseconds deadline) {
  auto reply = co_await https->exchange(service, lookup_put_request(service, key, record), max_reply_bytes, deadline);
  if (!reply) co_return fail(service.text, from_net(reply.error()));
  switch (reply->status) {
    case 200:
    case 204:
      co_return PublishAnswer::stored;
    case 409:
      co_return PublishAnswer::not_newer;
    default:
      co_return fail(fmt::format("{}: the lookup service refused the record with HTTP {}", service.text, reply->status));
  }
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> fetch_record(std::shared_ptr<net::HttpsClient> https,
                                                                              net::RelayUrl service, PeerId key,
                                                                              std::chrono::milliseconds deadline) {
  auto reply = co_await https->exchange(service, lookup_get_request(service, key), max_reply_bytes, deadline);
  if (!reply) co_return fail(service.text, from_net(reply.error()));
  if (reply->status == 404) co_return std::optional<std::vector<std::uint8_t>>{};
  if (reply->status != 200)
    co_return fail(fmt::format("{}: the lookup service answered HTTP {}", service.text, reply->status));
  co_return std::optional<std::vector<std::uint8_t>>{std::move(reply->body)};
}

LookupSource https_lookup_source(std::shared_ptr<net::HttpsClient> https, net::RelayUrl service,
                                 std::chrono::milliseconds deadline) {
  LookupSource source;
  source.name = service.text;
  source.fetch = [https = std::move(https), service = std::move(service),
                  deadline](PeerId key) -> asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> {
    return fetch_record(https, service, key, deadline);
  };
  return source;
}

PublishTarget https_publish_target(std::shared_ptr<net::HttpsClient> https, net::RelayUrl service,
                                   std::chrono::milliseconds deadline) {
  PublishTarget target;
  target.name = service.text;
  target.publish = [https, service, deadline](PeerId key, std::vector<std::uint8_t> record, std::uint64_t,
                                               std::shared_ptr<const RecordSigner>) {
    return publish_record(https, service, key, std::move(record), deadline);
  };
  target.fetch = https_lookup_source(std::move(https), std::move(service), deadline).fetch;
  return target;
}

}  // namespace tavro
