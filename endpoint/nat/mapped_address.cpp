#include "endpoint/nat/mapped_address.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "endpoint/thread/core.hpp"

namespace tavro::net {
namespace {

constexpr std::chrono::seconds round_interval{1};
// Asked again this often while answered: a NAT may give a new mapping after
// one has idled out.
constexpr std::chrono::seconds refresh_interval{60};
// A relay that did not answer is asked again after 1 s, 2 s, 4 s... up to this.
constexpr std::chrono::seconds first_pause{1};
constexpr std::chrono::seconds max_pause{60};
constexpr std::chrono::seconds binding_answer_wait{3};
// An address no relay has confirmed for this long is no longer told.
constexpr std::chrono::seconds forget_after{3 * refresh_interval};
// Requests waiting for answers at once, so a long list of relays that never
// answer costs bounded memory.
constexpr size_t max_binding_asks = 64;

void publish(MappedAddresses& m) {
  std::vector<std::pair<MappedAddresses::Clock::time_point, asio::ip::udp::endpoint>> fresh;
  fresh.reserve(m.seen.size());
  for (const auto& [key, seen] : m.seen) fresh.emplace_back(seen.at, seen.address);
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& [at, address] : fresh)
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  std::lock_guard lock(m.mutex);
  m.published = std::move(out);
}

void send_asks(MappedAddresses& m, const std::string& relay, const std::vector<asio::ip::udp::endpoint>& targets) {
  for (bool v4 : {true, false}) {
    auto target = std::find_if(targets.begin(), targets.end(),
                               [v4](const auto& e) { return e.address().is_v4() == v4; });
    if (target == targets.end()) continue;
    auto index = socket_for(m.core, *target);
    if (!index || m.asks.size() >= max_binding_asks) continue;
    MappedAddresses::Ask ask;
    randombytes_buf(ask.transaction.data(), ask.transaction.size());
    ask.to = *target;
    ask.relay = relay;
    ask.sent = MappedAddresses::Clock::now();
    auto request = encode_binding_request(ask.transaction);
    const auto& sock = *m.core.sockets[*index];
    send_on_socket(m.core, *index, sockaddr_of(sock.local), sockaddr_of(*target), request.data(), request.size(),
                   request.size());
    m.asks.push_back(std::move(ask));
  }
}

// Resolves the relay's name (the lookup runs off the network thread) and
// sends a request from each socket whose family it has an address in.
void ask(MappedAddresses& m, const RelayUrl& url) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) return send_asks(m, url.text, {asio::ip::udp::endpoint(literal, url.port)});
  auto resolver = std::make_shared<asio::ip::udp::resolver>(m.core.io);
  resolver->async_resolve(url.host, std::to_string(url.port),
                          [mp = &m, resolver, relay = url.text](std::error_code ec, auto results) {
                            if (ec || mp->core.closed) return;
                            std::vector<asio::ip::udp::endpoint> targets;
                            for (const auto& r : results) targets.push_back(r.endpoint());
                            send_asks(*mp, relay, targets);
                          });
}

void round(MappedAddresses& m) {
  auto now = MappedAddresses::Clock::now();
  auto local = direct_addresses(m.core);
  if (local != m.local_seen) {
    m.local_seen = std::move(local);
    m.seen.clear();
    for (auto& r : m.relays) {
      r.next = now;
      r.pause = first_pause;
    }
  }
  std::erase_if(m.seen, [now](const auto& entry) { return now - entry.second.at > forget_after; });
  publish(m);
  for (auto& r : m.relays) {
    if (now < r.next) continue;
    r.next = now + r.pause;
    r.pause = std::min<MappedAddresses::Clock::duration>(2 * r.pause, max_pause);
    ask(m, r.url);
  }
}

void schedule(MappedAddresses& m) {
  m.timer.expires_after(round_interval);
  m.timer.async_wait([mp = &m](std::error_code ec) {
    if (ec || mp->core.closed) return;
    // Asks of earlier rounds that got no answer in time are given up.
    auto now = MappedAddresses::Clock::now();
    std::erase_if(mp->asks, [now](const auto& a) { return now - a.sent > binding_answer_wait; });
    round(*mp);
    schedule(*mp);
  });
}

}  // namespace

MappedAddresses::MappedAddresses(EndpointCore& c, std::vector<RelayUrl> urls) : core(c), timer(c.io) {
  for (auto& url : urls) relays.push_back(Asking{std::move(url), {}, first_pause});
}

void start_mapping(MappedAddresses& m) {
  if (m.relays.empty()) return;
  m.local_seen = direct_addresses(m.core);
  round(m);
  schedule(m);
}

void stop_mapping(MappedAddresses& m) {
  m.timer.cancel();
  m.asks.clear();
}

void take_binding_answer(MappedAddresses& m, const asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram) {
  auto transaction = binding_answer_transaction(datagram);
  if (!transaction) return;
  auto it = std::find_if(m.asks.begin(), m.asks.end(),
                         [&](const auto& a) { return a.transaction == *transaction && a.to == from; });
  if (it == m.asks.end()) return;
  auto address = decode_binding_answer(datagram, *transaction);
  auto relay = it->relay;
  m.asks.erase(it);
  if (!address || address->port() == 0 || address->address().is_unspecified()) return;
  auto now = MappedAddresses::Clock::now();
  auto& seen = m.seen[{relay, from.address().is_v4()}];
  bool changed = seen.address != *address;
  seen = {*address, now};
  for (auto& r : m.relays) {
    if (r.url.text != relay) continue;
    r.next = now + refresh_interval;
    r.pause = first_pause;
  }
  publish(m);
  if (changed && m.core.config.on_public_address) m.core.config.on_public_address(relay, to_string(*address));
}

std::vector<asio::ip::udp::endpoint> mapped_addresses(const MappedAddresses& m) {
  std::lock_guard lock(m.mutex);
  return m.published;
}

void MappedAddressesDeleter::operator()(MappedAddresses* m) const { delete m; }

}  // namespace tavro::net
