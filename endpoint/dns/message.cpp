#include "endpoint/dns/message.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "endpoint/thread/big_endian.hpp"

namespace tavro::net::dns {
namespace {

// Header flag bits (RFC 1035 4.1.1).
constexpr uint16_t flag_response = 0x8000;
constexpr uint16_t flag_authoritative = 0x0400;
constexpr uint16_t flag_truncated = 0x0200;
constexpr uint16_t flag_recursion_desired = 0x0100;
constexpr size_t header_size = 12;

void put_name(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(start + len));
    start = dot + 1;
  }
  out.push_back(0);
}

std::vector<uint8_t> rdata_of(const Record& r) {
  std::vector<uint8_t> rdata;
  if (auto* s = std::get_if<std::string>(&r.data)) {
    put_name(rdata, *s);
  } else if (auto* srv = std::get_if<Srv>(&r.data)) {
    put_be16(rdata, 0);
    put_be16(rdata, 0);
    put_be16(rdata, srv->port);
    put_name(rdata, srv->target);
  } else if (auto* txt = std::get_if<std::vector<std::string>>(&r.data)) {
    for (const auto& t : *txt) {
      rdata.push_back(static_cast<uint8_t>(std::min<size_t>(t.size(), 255)));
      rdata.insert(rdata.end(), t.begin(), t.begin() + static_cast<long>(std::min<size_t>(t.size(), 255)));
    }
    if (txt->empty()) rdata.push_back(0);
  } else if (auto* a = std::get_if<std::array<uint8_t, 4>>(&r.data)) {
    rdata.assign(a->begin(), a->end());
  } else if (auto* aaaa = std::get_if<std::array<uint8_t, 16>>(&r.data)) {
    rdata.assign(aaaa->begin(), aaaa->end());
  }
  return rdata;
}

struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool ok = true;

  uint16_t u16() {
    if (pos + 2 > bytes.size()) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // Names may point back into the message (compression); at most 128 jumps
  // and 255 bytes, so a crafted loop ends. `spelled` gets the name with its
  // case kept.
  std::string name(std::string* spelled = nullptr) {
    std::string out;
    size_t at = pos;
    bool jumped = false;
    for (int steps = 0; steps < 128; ++steps) {
      if (at >= bytes.size()) break;
      uint8_t len = bytes[at];
      if (len == 0) {
        if (!jumped) pos = at + 1;
        if (spelled) *spelled = out;
        std::transform(out.begin(), out.end(), out.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return out;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= bytes.size()) break;
        size_t target = static_cast<size_t>((len & 0x3f) << 8 | bytes[at + 1]);
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0 || at + 1 + len > bytes.size()) break;
      const char* label = reinterpret_cast<const char*>(bytes.data() + at + 1);
      // Names are held as dotted text, so a label with a dot of its own would
      // come back as other labels when the name is written again (an answer
      // echoing its question would ask something else).
      if (std::string_view(label, len).find('.') != std::string_view::npos) break;
      if (!out.empty()) out.push_back('.');
      out.append(label, len);
      if (out.size() > 255) break;
      at += 1 + len;
    }
    ok = false;
    return {};
  }
};

Section section_of(size_t index, uint16_t answers, uint16_t authority) {
  if (index < answers) return Section::answer;
  if (index < size_t(answers) + authority) return Section::authority;
  return Section::additional;
}

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  put_be16(out, m.id);
  auto rcode = static_cast<uint16_t>(m.rcode);
  uint16_t flags = static_cast<uint16_t>((m.opcode & 0x0f) << 11 | (rcode & 0x0f));
  if (m.response) flags |= flag_response;
  if (m.authoritative) flags |= flag_authoritative;
  if (m.truncated) flags |= flag_truncated;
  if (m.recursion_desired) flags |= flag_recursion_desired;
  put_be16(out, flags);
  auto count = [&](Section s) {
    return static_cast<uint16_t>(std::count_if(m.records.begin(), m.records.end(), [&](const Record& r) { return r.section == s; }));
  };
  put_be16(out, static_cast<uint16_t>(m.questions.size()));
  put_be16(out, count(Section::answer));
  put_be16(out, count(Section::authority));
  put_be16(out, static_cast<uint16_t>(count(Section::additional) + (m.edns ? 1 : 0)));
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put_be16(out, q.type);
    put_be16(out, q.klass);
  }
  for (auto section : {Section::answer, Section::authority, Section::additional}) {
    for (const auto& r : m.records) {
      if (r.section != section) continue;
      if (!m.questions.empty() && !r.name.empty() && r.name == m.questions.front().name) {
        put_be16(out, static_cast<uint16_t>(0xc000 | header_size));
      } else {
        put_name(out, r.name);
      }
      put_be16(out, r.type);
      put_be16(out, static_cast<uint16_t>(r.cache_flush ? 0x8001 : class_in));
      put_be32(out, r.ttl);
      auto rdata = rdata_of(r);
      put_be16(out, static_cast<uint16_t>(rdata.size()));
      out.insert(out.end(), rdata.begin(), rdata.end());
    }
  }
  if (m.edns) {
    out.push_back(0);  // the root name
    put_be16(out, static_cast<uint16_t>(RecordType::opt));
    put_be16(out, m.edns->udp_size);
    put_be32(out, static_cast<uint32_t>(rcode >> 4) << 24 | uint32_t(m.edns->version) << 16);
    if (m.edns->cookie.empty()) {
      put_be16(out, 0);
    } else {
      put_be16(out, static_cast<uint16_t>(4 + m.edns->cookie.size()));
      put_be16(out, edns_cookie_option);
      put_be16(out, static_cast<uint16_t>(m.edns->cookie.size()));
      out.insert(out.end(), m.edns->cookie.begin(), m.edns->cookie.end());
    }
  }
  return out;
}

std::optional<Message> decode(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  Message m;
  m.id = r.u16();
  uint16_t flags = r.u16();
  m.response = flags & flag_response;
  m.opcode = static_cast<uint8_t>(flags >> 11 & 0x0f);
  m.authoritative = flags & flag_authoritative;
  m.truncated = flags & flag_truncated;
  m.recursion_desired = flags & flag_recursion_desired;
  uint16_t rcode = flags & 0x0f;
  uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok) return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    Question q;
    q.name = r.name(&q.spelled);
    q.type = r.u16();
    q.klass = r.u16();
    if (!r.ok) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  size_t total = size_t(an) + ns + ar;
  for (size_t i = 0; i < total; ++i) {
    Record rec;
    rec.section = section_of(i, an, ns);
    rec.name = r.name();
    rec.type = r.u16();
    uint16_t cls = r.u16();
    rec.cache_flush = cls & 0x8000;
    rec.ttl = r.u32();
    uint16_t len = r.u16();
    if (!r.ok || r.pos + len > bytes.size()) return std::nullopt;
    size_t end = r.pos + len;
    switch (static_cast<RecordType>(rec.type)) {
      case RecordType::ptr:
      case RecordType::cname:
        rec.data = r.name();
        break;
      case RecordType::srv: {
        r.u16();
        r.u16();
        Srv srv;
        srv.port = r.u16();
        srv.target = r.name();
        rec.data = std::move(srv);
        break;
      }
      case RecordType::txt: {
        std::vector<std::string> strings;
        size_t at = r.pos;
        while (at < end) {
          size_t n = bytes[at];
          if (at + 1 + n > end) return std::nullopt;
          strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + 1), n);
          at += 1 + n;
        }
        rec.data = std::move(strings);
        break;
      }
      case RecordType::a:
        if (len != 4) return std::nullopt;
        rec.data = std::array<uint8_t, 4>{bytes[r.pos], bytes[r.pos + 1], bytes[r.pos + 2], bytes[r.pos + 3]};
        break;
      case RecordType::aaaa: {
        if (len != 16) return std::nullopt;
        std::array<uint8_t, 16> a;
        std::copy(bytes.begin() + static_cast<long>(r.pos), bytes.begin() + static_cast<long>(r.pos + 16), a.begin());
        rec.data = a;
        break;
      }
      case RecordType::opt:
        // One OPT at most, in the additional section, owned by the root.
        if (rec.section != Section::additional || !rec.name.empty() || m.edns) return std::nullopt;
        m.edns = Edns{cls, static_cast<uint8_t>(rec.ttl >> 16), {}};
        rcode = static_cast<uint16_t>(rcode | (rec.ttl >> 24) << 4);
        // Options: code, length, data. Only COOKIE is kept; one of a length
        // RFC 7873 does not allow makes the message malformed.
        for (size_t at = r.pos; at < end;) {
          if (at + 4 > end) return std::nullopt;
          uint16_t code = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
          size_t n = size_t(bytes[at + 2]) << 8 | bytes[at + 3];
          if (at + 4 + n > end) return std::nullopt;
          if (code == edns_cookie_option) {
            if (n != 8 && (n < 16 || n > 40)) return std::nullopt;
            m.edns->cookie.assign(bytes.begin() + static_cast<long>(at + 4),
                                  bytes.begin() + static_cast<long>(at + 4 + n));
          }
          at += 4 + n;
        }
        break;
      case RecordType::any:
        break;
    }
    if (!r.ok) return std::nullopt;
    r.pos = end;
    if (static_cast<RecordType>(rec.type) != RecordType::opt) m.records.push_back(std::move(rec));
  }
  m.rcode = static_cast<Rcode>(rcode);
  return m;
}

std::vector<std::string> split_txt(std::span<const uint8_t> bytes) {
  std::vector<std::string> strings;
  for (size_t at = 0; at < bytes.size(); at += 255) {
    auto n = std::min<size_t>(255, bytes.size() - at);
    strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), n);
  }
  return strings;
}

std::vector<uint8_t> join_txt(const std::vector<std::string>& strings) {
  std::vector<uint8_t> bytes;
  for (const auto& s : strings) bytes.insert(bytes.end(), s.begin(), s.end());
  return bytes;
}

std::string_view rcode_name(Rcode rcode) {
  switch (rcode) {
    case Rcode::no_error: return "NOERROR";
    case Rcode::format_error: return "FORMERR";
    case Rcode::server_failure: return "SERVFAIL";
    case Rcode::name_error: return "NXDOMAIN";
    case Rcode::not_implemented: return "NOTIMP";
    case Rcode::refused: return "REFUSED";
    case Rcode::bad_version: return "BADVERS";
  }
  return "unknown response code";
}

}  // namespace tavro::net::dns
