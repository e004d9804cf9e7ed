#include "relay/client.hpp"

#include <sodium.h>

#include "relay/frame_buffers.hpp"
#include "relay/source_prefix.hpp"
#include "relay/state.hpp"

namespace tavro::relay {

// Keyed with a secret, so clients, who choose their own keys, cannot predict which keys share a
// bucket.
size_t KeyHash::operator()(const Key& key) const {
  std::array<uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), key.data(), key.size(), secret.data());
  size_t h;
  static_assert(sizeof(h) <= crypto_shorthash_BYTES);
  std::memcpy(&h, out.data(), sizeof(h));
  return h;
}

std::array<uint8_t, 16> KeyHash::random_secret() {
  std::array<uint8_t, 16> secret;
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

Client::Client(std::shared_ptr<RelayState> relay_state, asio::ip::tcp::socket socket, asio::ip::address remote_address)
    : owner(std::move(relay_state)),
      state(*owner),
      transport(std::move(socket), state.credentials),
      address(std::move(remote_address)),
      source(connection_source(address)),
      wake(transport.socket().get_executor(), Clock::time_point::max()),
      deadline(transport.socket().get_executor()),
      pace(transport.socket().get_executor()),
      opened(Clock::now()),
      last_heard(opened),
      bucket(double(state.config.limits.rate), state.config.limits.burst, opened),
      pings(double(state.config.limits.ping_rate), state.config.limits.ping_burst, opened) {
  state.live.insert(this);
  unproven = state.unproven.join(this, source);
  state.metrics.connections.fetch_add(1);
}

Client::~Client() {
  state.live.erase(this);
  if (unproven) state.unproven.leave(*unproven);
  if (auto it = state.per_address.find(source); holds_address_slot && it != state.per_address.end()) {
    if (--it->second == 0) state.per_address.erase(it);
  }
  state.queues_by_size.erase({queued_bytes, this});
  state.metrics.connections.fetch_sub(1);
  state.metrics.queued_bytes.fetch_sub(queued_bytes);
}

namespace {

void resize_queue(Client& client, size_t bytes) {
  auto& by_size = client.state.queues_by_size;
  // The client's entry moves to its new size in the node it already has:
  // a packet queued or written allocates nothing here.
  std::remove_reference_t<decltype(by_size)>::node_type entry;
  if (client.queued_bytes > 0) entry = by_size.extract({client.queued_bytes, &client});
  if (bytes > client.queued_bytes) {
    client.state.metrics.queued_bytes.fetch_add(bytes - client.queued_bytes, std::memory_order_relaxed);
  } else {
    client.state.metrics.queued_bytes.fetch_sub(client.queued_bytes - bytes, std::memory_order_relaxed);
  }
  client.queued_bytes = bytes;
  if (bytes == 0) return;
  if (entry.empty()) {
    by_size.emplace(bytes, &client);
    return;
  }
  entry.value() = {bytes, &client};
  by_size.insert(std::move(entry));
}

// Frees room for `need` more bytes under the budget of all queues by
// dropping the newest packets of the biggest queue, as long as that is not
// `to`'s (the new frame would then be that queue's newest, so it is the one
// to drop). Only packets go: control frames at the back stop it.
bool make_room(Client& to, size_t need) {
  auto& state = to.state;
  const size_t budget = state.config.limits.total_queue_bytes;
  while (state.metrics.queued_bytes.load(std::memory_order_relaxed) + need > budget) {
    if (state.queues_by_size.empty()) return false;
    Client& biggest = *state.queues_by_size.rbegin()->second;
    if (&biggest == &to || biggest.queued_bytes <= to.queued_bytes + need) return false;
    auto& newest = biggest.queue.back();
    if (newest.empty() || newest[0] != static_cast<uint8_t>(net::relay::FrameType::recv)) return false;
    size_t freed = newest.size();
    give_back_frame_buffer(std::move(newest));
    biggest.queue.pop_back();
    resize_queue(biggest, biggest.queued_bytes - freed);
    state.metrics.drop(DropReason::memory);
  }
  return true;
}

}  // namespace

bool enqueue(Client& client, std::vector<uint8_t> frame, bool force) {
  if (client.closing && !force) return false;
  if (!force && client.queued_bytes + frame.size() > client.state.config.limits.queue_bytes) {
    client.state.metrics.drop(DropReason::queue_full);
    return false;
  }
  if (!force && !make_room(client, frame.size())) {
    client.state.metrics.drop(DropReason::memory);
    return false;
  }
  resize_queue(client, client.queued_bytes + frame.size());
  client.queue.push_back(std::move(frame));
  client.wake.cancel();
  return true;
}

std::vector<uint8_t> dequeue(Client& client) {
  auto frame = std::move(client.queue.front());
  client.queue.pop_front();
  resize_queue(client, client.queued_bytes - frame.size());
  return frame;
}

void mark_proven(Client& client) {
  if (client.unproven) client.state.unproven.leave(*client.unproven);
  client.unproven.reset();
  ++client.state.per_address[client.source];
  client.holds_address_slot = true;
}

void drop_unproven(Client& client) {
  if (client.unproven) client.state.unproven.leave(*client.unproven);
  client.unproven.reset();
  client.state.metrics.close(CloseReason::crowded);
  client.closing = true;
  client.transport.close();
  client.wake.cancel();
  client.deadline.cancel();
}

void unregister(Client& client) {
  if (!client.key) return;
  auto it = client.state.by_key.find(*client.key);
  // Another connection may hold the key by now; its entry has to stay.
  if (it == client.state.by_key.end() || it->second.get() != &client) return;
  // The map may hold the last reference; the client outlives this call.
  auto keep = std::move(it->second);
  client.state.by_key.erase(it);
  client.state.metrics.clients.fetch_sub(1);
}

void begin_closing(Client& client) {
  client.closing = true;
  client.close_by = Clock::now() + client.state.config.limits.close_timeout;
  client.wake.cancel();
  client.deadline.cancel();
}

void close_client(Client& client, CloseReason reason, std::string_view refusal) {
  if (client.closing) return;
  if (!refusal.empty()) enqueue(client, net::relay::encode_refused(refusal), true);
  client.state.metrics.close(reason);
  begin_closing(client);
  unregister(client);
}

}  // namespace tavro::relay
