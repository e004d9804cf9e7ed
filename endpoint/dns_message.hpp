#pragma once

// The small part of DNS (RFC 1035) that multicast DNS service discovery
// (RFC 6762/6763) needs: messages with PTR, SRV, TXT, A and AAAA records.
// Pure functions; no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavro::net::dns {

enum class RecordType : uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33, any = 255 };

struct Question {
  std::string name;  // lower case, dot-separated, no trailing dot
  uint16_t type = 0;
};

struct Srv {
  uint16_t port = 0;
  std::string target;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  bool cache_flush = false;  // mDNS: this record replaces earlier ones of its name and type
  uint32_t ttl = 0;
  // PTR target, SRV, TXT strings, A, AAAA; anything else is kept as nothing.
  std::variant<std::monostate, std::string, Srv, std::vector<std::string>, std::array<uint8_t, 4>,
               std::array<uint8_t, 16>>
      data;
};

struct Message {
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional together
};

std::vector<uint8_t> encode(const Message& message);
// Refuses truncated input, bad lengths, over-long names and compression loops.
std::optional<Message> decode(std::span<const uint8_t> bytes);

}  // namespace tavro::net::dns
