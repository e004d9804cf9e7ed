#pragma once

// A relay with the lookup service on, and signed records to publish to it
// over HTTPS as devices do.

#include <fmt/format.h>

#include "core/lookup/address_record.hpp"
#include "core/base/hex.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {

inline uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline AddressRecord record_for(uint8_t seed, uint64_t seq, uint64_t time, std::string relay_url = "https://relay.example.org/") {
  AddressRecord r;
  auto key = key_of_seed(seed_of(seed));
  std::copy(key.begin(), key.end(), r.addr.id.bytes.begin());
  r.addr.addrs.push_back({TransportAddress::Relay{std::move(relay_url)}});
  r.seq = seq;
  r.time = time;
  return r;
}

inline std::vector<uint8_t> signed_record(uint8_t seed, uint64_t seq, uint64_t time = unix_now(),
                                   std::string relay_url = "https://relay.example.org/") {
  auto bytes = sign_record(record_for(seed, seq, time, std::move(relay_url)), seed_of(seed));
  EXPECT_TRUE(bytes) << bytes.error().text();
  return *bytes;
}

inline std::string key_hex(uint8_t seed) { return hex_encode(key_of_seed(seed_of(seed))); }

inline std::string put_request(const std::string& key, const std::vector<uint8_t>& body) {
  std::string request = fmt::format("PUT /lookup/{} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", key, body.size());
  request.append(body.begin(), body.end());
  return request;
}

inline std::string get_request(const std::string& key) {
  return fmt::format("GET /lookup/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", key);
}

class LookupTest : public RelayTest {
 protected:
  RelayConfig lookup_config() {
    auto c = base_config();
    c.lookup.emplace();
    c.lookup->store = dir.path / "lookup.sqlite";
    return c;
  }
  void start_lookup() { start(lookup_config()); }

  // The whole answer to one request from `source`.
  std::string exchange(const std::string& request, std::string_view source = "127.0.0.1") {
    TestClient client(relay->port(), cert.ca, source);
    EXPECT_TRUE(client.write(request));
    // Reading ends when the relay closes the connection, so a relay that kept it open after
    // answering would fail here.
    auto all = client.read_to_end();
    EXPECT_TRUE(all) << "still open";
    return all.value_or("");
  }
  static int status_of(const std::string& answer) {
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and 12 is the least usable length.
    // "HTTP/1.1 404 Not Found" gives 404; an empty or foreign answer gives 0, which equals no
    // status a test expects.
    return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
  }
  static std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
};

}  // namespace tavro::relay::testing
