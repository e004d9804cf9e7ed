#include "endpoint/discovery/discovery.hpp"

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <chrono>
#include <cstring>
#include <span>
#include <map>

#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>

#include "endpoint/dns/message.hpp"

namespace tavro::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t mdns_port = 5353;
constexpr uint32_t record_ttl = 120;  // seconds; RFC 6762 recommends 120 for host records
// What anyone on the link can make us hold: devices remembered, addresses
// per device, and how long a record is believed whatever lifetime it claims
// (RFC 6762 section 10 uses 75 minutes for records other than host records).
constexpr size_t max_learned = 256;
constexpr size_t max_addresses = 16;
constexpr uint32_t max_ttl = 75 * 60;
const asio::ip::address_v4 mdns_group_v4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 mdns_group_v6 = asio::ip::make_address_v6("ff02::fb");

struct Learned {
  std::vector<asio::ip::udp::endpoint> addresses;
  Clock::time_point expires;
};

// A network this machine is on: an interface address and its prefix length.
struct Subnet {
  asio::ip::address address;
  unsigned prefix = 0;
};

}  // namespace

struct Discovery {
  EndpointCore& core;
  std::string service;   // "_tavro._udp.local"
  std::string instance;  // "<b32>._tavro._udp.local"
  std::string host;      // "<b32>.local"
  asio::ip::udp::socket socket;
  asio::ip::udp::socket socket6;
  asio::steady_timer timer;
  std::vector<asio::ip::address_v4> interfaces;  // where we announce and listen
  std::vector<unsigned> interfaces6;             // the same for IPv6, by index
  std::vector<Subnet> subnets;                   // where answers may come from
  std::vector<asio::ip::udp::endpoint> announced;
  std::vector<std::string> text;  // what this endpoint says of itself beside its id
  std::map<NodeId, Learned> learned;
  int burst = 0;  // announcements still due at start or after a change
  int ticks = 0;  // seconds since start
  std::array<uint8_t, 9000> buffer{};
  std::array<uint8_t, 9000> buffer6{};
  asio::ip::udp::endpoint from;
  asio::ip::udp::endpoint from6;
  bool stopped = false;

  Discovery(EndpointCore& c) : core(c), socket(c.io), socket6(c.io), timer(c.io) {}
};

void DiscoveryDeleter::operator()(Discovery* d) const { delete d; }

std::string base32_id(const NodeId& id) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : id) {
    buffer = buffer << 8 | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

namespace {

std::optional<NodeId> id_from_base32(std::string_view text) {
  if (text.size() != 52) return std::nullopt;
  NodeId id{};
  uint32_t buffer = 0;
  int bits = 0;
  size_t at = 0;
  for (char c : text) {
    int v = c >= 'a' && c <= 'z' ? c - 'a' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) return std::nullopt;
    buffer = buffer << 5 | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      if (at < id.size()) id[at++] = static_cast<uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  return at == id.size() ? std::optional(id) : std::nullopt;
}

std::vector<asio::ip::address_v4> local_interfaces(const EndpointCore& core) {
  std::vector<asio::ip::address_v4> out;
  if (core.config.bind_address) {
    if (core.config.bind_address->is_v4()) out.push_back(core.config.bind_address->to_v4());
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_MULTICAST) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    out.emplace_back(ntohl(reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

std::vector<unsigned> local_interfaces6(const EndpointCore& core) {
  std::vector<unsigned> out;
  if (core.config.bind_address && core.config.bind_address->is_v4()) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_MULTICAST) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    if (core.config.bind_address) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      if (asio::ip::address_v6(bytes) != core.config.bind_address->to_v6()) continue;
    }
    unsigned index = if_nametoindex(ifa->ifa_name);
    if (index && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  freeifaddrs(list);
  return out;
}

unsigned prefix_length(const sockaddr* mask) {
  unsigned bits = 0;
  auto count = [&bits](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  };
  if (mask->sa_family == AF_INET) count(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  if (mask->sa_family == AF_INET6) count(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
  return bits;
}

std::vector<Subnet> local_subnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_netmask || !(ifa->ifa_flags & IFF_UP)) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      out.push_back({asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr)),
                     prefix_length(ifa->ifa_netmask)});
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      out.push_back({asio::ip::address_v6(bytes), prefix_length(ifa->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  return out;
}

bool same_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b, unsigned bits) {
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// RFC 6762 section 11: answers count only from port 5353 and from a source
// on one of our links (for IPv6 also any link-local address).
bool accepts_source(const Discovery& d, const asio::ip::udp::endpoint& from) {
  if (from.port() != mdns_port) return false;
  asio::ip::address source = from.address();
  if (source.is_v6() && source.to_v6().is_v4_mapped())
    source = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  for (const auto& net : d.subnets) {
    if (net.address.is_v4() != source.is_v4()) continue;
    bool match = source.is_v4() ? same_prefix(net.address.to_v4().to_bytes(), source.to_v4().to_bytes(), net.prefix)
                                : same_prefix(net.address.to_v6().to_bytes(), source.to_v6().to_bytes(), net.prefix);
    if (match) return true;
  }
  return false;
}

// Keeps the application's view of who announced when in step with what
// discovery knows.
void publish_learned(Discovery& d) {
  d.core.discovered = d.learned.size();
  std::lock_guard guard(d.core.announced_lock);
  std::erase_if(d.core.announced, [&d](const auto& entry) { return !d.learned.contains(entry.first); });
}

void forget_expired(Discovery& d) {
  auto now = Clock::now();
  std::erase_if(d.learned, [now](const auto& entry) { return entry.second.expires < now; });
  publish_learned(d);
}

void join_groups(Discovery& d) {
  for (const auto& ifc : d.interfaces) {
    std::error_code ec;
    d.socket.set_option(asio::ip::multicast::join_group(mdns_group_v4, ifc), ec);
  }
  for (unsigned index : d.interfaces6) {
    std::error_code ec;
    if (d.socket6.is_open()) d.socket6.set_option(asio::ip::multicast::join_group(mdns_group_v6, index), ec);
  }
}

std::vector<std::string> txt_strings(const Discovery& d) {
  std::vector<std::string> out{"id=" + to_hex(d.core.identity->public_key)};
  out.insert(out.end(), d.text.begin(), d.text.end());
  return out;
}

// What another endpoint says of itself beside its id, within bounds: a few
// short strings of the TXT record of `instance`.
std::vector<std::string> text_of(const dns::Message& m, const std::string& instance) {
  constexpr size_t max_strings = 8;
  std::vector<std::string> out;
  for (const auto& r : m.records) {
    auto* strings = std::get_if<std::vector<std::string>>(&r.data);
    if (!strings || r.name != instance) continue;
    for (const auto& s : *strings) {
      if (s.starts_with("id=") || s.size() > 255 || out.size() >= max_strings) continue;
      out.push_back(s);
    }
  }
  return out;
}

dns::Message announcement(Discovery& d, uint32_t ttl) {
  dns::Message m;
  m.response = true;
  m.authoritative = true;  // RFC 6762 18.4
  m.records.push_back({d.service, static_cast<uint16_t>(dns::RecordType::ptr), false, ttl, d.instance});
  m.records.push_back({d.instance, static_cast<uint16_t>(dns::RecordType::srv), true, ttl,
                       dns::Srv{d.core.sockets.front()->local.port(), d.host}});
  m.records.push_back({d.instance, static_cast<uint16_t>(dns::RecordType::txt), true, ttl, txt_strings(d)});
  for (const auto& e : d.announced) {
    if (e.address().is_v4()) {
      m.records.push_back({d.host, static_cast<uint16_t>(dns::RecordType::a), true, ttl, e.address().to_v4().to_bytes()});
    } else {
      m.records.push_back({d.host, static_cast<uint16_t>(dns::RecordType::aaaa), true, ttl, e.address().to_v6().to_bytes()});
    }
  }
  return m;
}

void send_to_group(Discovery& d, const dns::Message& m) {
  auto bytes = dns::encode(m);
  for (const auto& ifc : d.interfaces) {
    std::error_code ec;
    d.socket.set_option(asio::ip::multicast::outbound_interface(ifc), ec);
    d.socket.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(mdns_group_v4, mdns_port), 0, ec);
  }
  if (!d.socket6.is_open()) return;
  for (unsigned index : d.interfaces6) {
    std::error_code ec;
    d.socket6.set_option(asio::ip::multicast::outbound_interface(index), ec);
    auto group = mdns_group_v6;
    group.scope_id(index);
    d.socket6.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(group, mdns_port), 0, ec);
  }
}

// What one response teaches: for every instance of our service, its id and
// its addresses (SRV port with the target host's A/AAAA records), believed
// for the shortest lifetime among those records.
void learn(Discovery& d, const dns::Message& m) {
  std::string suffix = "." + d.service;
  for (const auto& r : m.records) {
    auto* srv = std::get_if<dns::Srv>(&r.data);
    if (!srv || r.name.size() <= suffix.size() || !r.name.ends_with(suffix)) continue;
    auto id = id_from_base32(r.name.substr(0, r.name.size() - suffix.size()));
    if (!id || *id == d.core.identity->public_key) continue;
    if (r.ttl == 0) {
      d.learned.erase(*id);
      continue;
    }
    uint32_t ttl = std::min(r.ttl, max_ttl);
    Learned entry;
    for (const auto& a : m.records) {
      if (a.name != srv->target || a.ttl == 0 || entry.addresses.size() >= max_addresses) continue;
      if (auto* v4 = std::get_if<std::array<uint8_t, 4>>(&a.data))
        entry.addresses.emplace_back(asio::ip::address_v4(*v4), srv->port);
      else if (auto* v6 = std::get_if<std::array<uint8_t, 16>>(&a.data))
        entry.addresses.emplace_back(asio::ip::address_v6(*v6), srv->port);
      else
        continue;
      ttl = std::min(ttl, a.ttl);
    }
    if (entry.addresses.empty()) continue;
    entry.expires = Clock::now() + std::chrono::seconds(ttl);
    if (!d.learned.contains(*id) && d.learned.size() >= max_learned) {
      forget_expired(d);
      // Full of live entries: the newcomer waits until one expires.
      if (d.learned.size() >= max_learned) continue;
    }
    auto known = d.learned.find(*id);
    const bool news = known == d.learned.end() || known->second.addresses != entry.addresses;
    d.learned[*id] = std::move(entry);
    {
      std::lock_guard guard(d.core.announced_lock);
      d.core.announced[*id] = EndpointCore::Heard{Clock::now(), text_of(m, r.name)};
    }
    if (news && d.core.config.on_discovered) d.core.config.on_discovered(*id);
  }
  publish_learned(d);
}

bool asks_for_us(const Discovery& d, const dns::Message& m) {
  for (const auto& q : m.questions) {
    if (q.name == d.service || q.name == d.instance || q.name == d.host) return true;
  }
  return false;
}

void handle(Discovery& d, const asio::ip::udp::endpoint& from, std::span<const uint8_t> bytes) {
  if (auto m = dns::decode(bytes)) {
    if (m->response) {
      if (accepts_source(d, from)) learn(d, *m);
    } else if (asks_for_us(d, *m)) {
      send_to_group(d, announcement(d, record_ttl));
    }
  }
}

void receive(Discovery& d) {
  d.socket.async_receive_from(asio::buffer(d.buffer), d.from, [&d](std::error_code ec, size_t n) {
    if (ec || d.stopped) return;
    handle(d, d.from, std::span(d.buffer.data(), n));
    receive(d);
  });
}

void receive6(Discovery& d) {
  d.socket6.async_receive_from(asio::buffer(d.buffer6), d.from6, [&d](std::error_code ec, size_t n) {
    if (ec || d.stopped) return;
    handle(d, d.from6, std::span(d.buffer6.data(), n));
    receive6(d);
  });
}

// Announces twice at start (RFC 6762 section 8.3), re-announces before the
// TTL runs out, and at once when the addresses or interfaces change.
void tick(Discovery& d) {
  if (d.stopped) return;
  auto now = direct_addresses(d.core);
  auto interfaces = local_interfaces(d.core);
  auto interfaces6 = local_interfaces6(d.core);
  if (interfaces != d.interfaces || interfaces6 != d.interfaces6) {
    d.interfaces = interfaces;
    d.interfaces6 = interfaces6;
    join_groups(d);
    d.burst = 2;
  }
  d.subnets = local_subnets();
  forget_expired(d);
  if (now != d.announced) {
    d.announced = now;
    d.burst = 2;
  }
  if (d.burst > 0 || ++d.ticks % 60 == 0) {
    send_to_group(d, announcement(d, record_ttl));
    if (d.burst > 0) --d.burst;
  }
  d.timer.expires_after(std::chrono::seconds(1));
  d.timer.async_wait([&d](std::error_code ec) {
    if (!ec) tick(d);
  });
}

dns::Message question_for(const std::string& name, dns::RecordType type) {
  dns::Message m;
  m.questions.push_back({name, static_cast<uint16_t>(type)});
  return m;
}

}  // namespace

NetResult<DiscoveryHandle> open_discovery(EndpointCore& core) {
  const auto& cfg = core.config;
  if (!cfg.local_discovery || cfg.discovery_service.empty()) return DiscoveryHandle{};
  if (cfg.bind_address && cfg.bind_address->is_loopback()) return DiscoveryHandle{};
  DiscoveryHandle d(new Discovery(core));
  d->service = "_" + cfg.discovery_service + "._udp.local";
  d->instance = base32_id(core.identity->public_key) + "." + d->service;
  d->host = base32_id(core.identity->public_key) + ".local";
  std::error_code ec;
  d->socket.open(asio::ip::udp::v4(), ec);
  // Port 5353 is shared with every other responder on this machine.
  if (!ec) d->socket.set_option(asio::socket_base::reuse_address(true), ec);
  int on = 1;
  if (!ec) setsockopt(d->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (!ec) d->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), mdns_port), ec);
  if (!ec) d->socket.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec) d->socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return net_fail(NetErrorKind::io_error, "cannot open the local discovery socket: " + ec.message());
  // IPv6 (ff02::fb) where the machine has it; IPv4 alone still works.
  d->socket6.open(asio::ip::udp::v6(), ec);
  if (!ec) d->socket6.set_option(asio::ip::v6_only(true), ec);
  if (!ec) d->socket6.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) setsockopt(d->socket6.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (!ec) d->socket6.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), mdns_port), ec);
  if (!ec) d->socket6.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec) d->socket6.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) d->socket6.close(ec);
  d->interfaces = local_interfaces(core);
  d->interfaces6 = local_interfaces6(core);
  d->subnets = local_subnets();
  join_groups(*d);
  return d;
}

void start_discovery(Discovery& d) {
  receive(d);
  if (d.socket6.is_open()) receive6(d);
  // Ask who else is there, so endpoints started before us are known at once.
  send_to_group(d, question_for(d.service, dns::RecordType::ptr));
  tick(d);
}

void stop_discovery(Discovery& d) {
  if (d.stopped) return;
  send_to_group(d, announcement(d, 0));
  d.stopped = true;
  d.timer.cancel();
  std::error_code ec;
  d.socket.close(ec);
  d.socket6.close(ec);
}

void set_announced_text(Discovery& d, std::vector<std::string> text) {
  if (text == d.text) return;
  d.text = std::move(text);
  d.burst = 2;  // said at once, and once more
}

std::vector<asio::ip::udp::endpoint> discovered_addresses(Discovery& d, const NodeId& id) {
  auto it = d.learned.find(id);
  if (it == d.learned.end()) return {};
  if (it->second.expires < Clock::now()) {
    d.learned.erase(it);
    publish_learned(d);
    return {};
  }
  return it->second.addresses;
}

void query_for(Discovery& d, const NodeId& id) {
  if (d.stopped) return;
  std::string instance = base32_id(id) + "." + d.service;
  send_to_group(d, question_for(instance, dns::RecordType::srv));
}

}  // namespace tavro::net
