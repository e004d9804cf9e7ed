#pragma once

// The part of DNS (RFC 1035) that multicast DNS service discovery (RFC
// 6762/6763) and unicast TXT look-ups need: messages with PTR, SRV, TXT,
// CNAME, A and AAAA records, the header's flags and codes, and the EDNS0 OPT
// pseudo-record (RFC 6891). Pure functions; no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::net::dns {

enum class RecordType : uint16_t {
  a = 1,
  cname = 5,
  ptr = 12,
  txt = 16,
  aaaa = 28,
  srv = 33,
  opt = 41,
  any = 255
};

inline constexpr uint16_t class_in = 1;
inline constexpr uint16_t class_any = 255;

// Response codes (RFC 1035 4.1.1; 16 is BADVERS, RFC 6891, carried in OPT).
enum class Rcode : uint16_t {
  no_error = 0,
  format_error = 1,
  server_failure = 2,
  name_error = 3,  // NXDOMAIN: the name does not exist
  not_implemented = 4,
  refused = 5,
  bad_version = 16,
};

// A DNS message is at most this long over TCP (a 16-bit length prefix).
inline constexpr size_t max_message_size = 65535;
// Without EDNS0, a UDP answer is at most this long.
inline constexpr size_t classic_udp_size = 512;

struct Question {
  std::string name;  // lower case, dot-separated, no trailing dot
  uint16_t type = 0;
  uint16_t klass = class_in;
  std::string spelled;  // as the sender wrote it (case kept); filled by decode

  Question() = default;
  Question(std::string name, uint16_t type, uint16_t klass = class_in, std::string spelled = {})
      : name(std::move(name)), type(type), klass(klass), spelled(std::move(spelled)) {}
};

struct Srv {
  uint16_t port = 0;
  std::string target;
};

enum class Section : uint8_t { answer, authority, additional };

struct Record {
  // PTR or CNAME target, SRV, TXT strings, A, AAAA; anything else is kept as nothing.
  using Data = std::variant<std::monostate, std::string, Srv, std::vector<std::string>, std::array<uint8_t, 4>,
                            std::array<uint8_t, 16>>;

  std::string name;
  uint16_t type = 0;
  bool cache_flush = false;  // mDNS: this record replaces earlier ones of its name and type
  uint32_t ttl = 0;
  Data data;
  Section section = Section::answer;

  Record() = default;
  Record(std::string name, uint16_t type, bool cache_flush, uint32_t ttl, Data data, Section section = Section::answer)
      : name(std::move(name)),
        type(type),
        cache_flush(cache_flush),
        ttl(ttl),
        data(std::move(data)),
        section(section) {}
};

// The OPT pseudo-record: the largest UDP answer the sender takes.
// The EDNS COOKIE option (RFC 7873): the client's 8 bytes, then the
// server's 8 to 32 when the client has one.
inline constexpr uint16_t edns_cookie_option = 10;

struct Edns {
  uint16_t udp_size = classic_udp_size;
  uint8_t version = 0;
  std::vector<uint8_t> cookie;  // empty when the option is absent
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  Rcode rcode = Rcode::no_error;  // BADVERS needs `edns` to be carried
  std::vector<Question> questions;
  // In section order: answers, then authority, then additional.
  std::vector<Record> records;
  std::optional<Edns> edns;
};

// Record names equal to the first question's name are written as a pointer
// to it (RFC 1035 4.1.4); everything else is written whole.
std::vector<uint8_t> encode(const Message& message);
// Refuses truncated input, bad lengths, over-long names, compression loops,
// and a misplaced or second OPT record. Work and memory are
// linear in the input's size.
std::optional<Message> decode(std::span<const uint8_t> bytes);

// `bytes` as TXT character-strings of at most 255 bytes each, and back.
std::vector<std::string> split_txt(std::span<const uint8_t> bytes);
std::vector<uint8_t> join_txt(const std::vector<std::string>& strings);

std::string_view rcode_name(Rcode rcode);

}  // namespace tavro::net::dns
