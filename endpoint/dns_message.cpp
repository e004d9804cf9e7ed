#include "endpoint/dns_message.hpp"

#include <cctype>

namespace tavro::net::dns {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Writes each label after its length and ends with a zero byte: "ab.c" becomes 2 a b 1 c 0, and an
// empty name, the root, is the zero alone. A label is cut at 63 bytes because the top two bits of
// the length byte mark a pointer.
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
  // and 255 bytes, so a crafted loop ends.
  std::string name() {
    std::string out;
    size_t at = pos;
    bool jumped = false;
    for (int steps = 0; steps < 128; ++steps) {
      if (at >= bytes.size()) break;
      uint8_t len = bytes[at];
      if (len == 0) {
        if (!jumped) pos = at + 1;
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
      if (!out.empty()) out.push_back('.');
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(std::tolower(bytes[at + 1 + i])));
      if (out.size() > 255) break;
      at += 1 + len;
    }
    ok = false;
    return {};
  }
};

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  put16(out, 0);
  put16(out, m.response ? 0x8400 : 0);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.records.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, 1);
  }
  for (const auto& r : m.records) {
    put_name(out, r.name);
    put16(out, r.type);
    put16(out, static_cast<uint16_t>(r.cache_flush ? 0x8001 : 1));
    put32(out, r.ttl);
    std::vector<uint8_t> rdata;
    if (auto* s = std::get_if<std::string>(&r.data)) {
      put_name(rdata, *s);
    } else if (auto* srv = std::get_if<Srv>(&r.data)) {
      put16(rdata, 0);
      put16(rdata, 0);
      put16(rdata, srv->port);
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
    put16(out, static_cast<uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

std::optional<Message> decode(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  Message m;
  r.u16();
  uint16_t flags = r.u16();
  m.response = flags & 0x8000;
  uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok) return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    Question q;
    q.name = r.name();
    q.type = r.u16();
    r.u16();
    if (!r.ok) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  for (int i = 0; i < an + ns + ar; ++i) {
    Record rec;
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
      case RecordType::any:
        break;
    }
    if (!r.ok) return std::nullopt;
    r.pos = end;
    m.records.push_back(std::move(rec));
  }
  return m;
}

}  // namespace tavro::net::dns
