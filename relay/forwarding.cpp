#include "relay/forwarding.hpp"

#include "relay/frame_buffers.hpp"
#include "relay/state.hpp"

namespace tavro::relay {
namespace {

// Keys a client is currently being told are absent; beyond this, absent
// keys go untold until older entries age out.
constexpr size_t absent_memory = 64;
constexpr auto absent_interval = std::chrono::seconds(1);

void tell_absent(Client& from, const Key& key) {
  auto now = Clock::now();
  auto& told = from.absent_told;
  if (auto it = told.find(key); it != told.end()) {
    if (now - it->second < absent_interval) return;
    it->second = now;
  } else {
    if (told.size() >= absent_memory)
      std::erase_if(told, [&](const auto& e) { return now - e.second >= absent_interval; });
    if (told.size() >= absent_memory) return;
    told.emplace(key, now);
  }
  enqueue(from, net::relay::encode_peer_absent(key));
}

}  // namespace

void forward(Client& from, const net::relay::Addressed& send) {
  auto& state = from.state;
  auto it = state.by_key.find(send.key);
  if (it == state.by_key.end() || it->second->closing) {
    state.metrics.drop(DropReason::no_peer);
    tell_absent(from, send.key);
    return;
  }
  // The datagram was checked as it was parsed, so it always encodes.
  auto frame = take_frame_buffer();
  if (!net::relay::encode_recv_into(frame, *from.key, send.datagram) || !enqueue(*it->second, std::move(frame))) return;
  state.metrics.packets_forwarded.fetch_add(1, std::memory_order_relaxed);
  state.metrics.bytes_forwarded.fetch_add(send.datagram.size(), std::memory_order_relaxed);
}

}  // namespace tavro::relay
