#include "relay/client.hpp"

#include <sodium.h>

#include "relay/state.hpp"

namespace tavro::relay {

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
      wake(transport.socket().get_executor(), Clock::time_point::max()),
      deadline(transport.socket().get_executor()),
      pace(transport.socket().get_executor()),
      opened(Clock::now()),
      last_heard(opened),
      bucket(state.config.limits.rate, state.config.limits.burst, opened) {
  state.live.insert(this);
  ++state.per_address[address];
  state.metrics.connections.fetch_add(1);
}

Client::~Client() {
  state.live.erase(this);
  if (auto it = state.per_address.find(address); it != state.per_address.end() && --it->second == 0) {
    state.per_address.erase(it);
  }
  state.metrics.connections.fetch_sub(1);
  state.metrics.queued_bytes.fetch_sub(queued_bytes);
}

bool enqueue(Client& client, std::vector<uint8_t> frame, bool force) {
  if (client.closing && !force) return false;
  if (!force && client.queued_bytes + frame.size() > client.state.config.limits.queue_bytes) return false;
  client.queued_bytes += frame.size();
  client.state.metrics.queued_bytes.fetch_add(frame.size());
  client.queue.push_back(std::move(frame));
  client.wake.cancel();
  return true;
}

void unregister(Client& client) {
  if (!client.key) return;
  auto it = client.state.by_key.find(*client.key);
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
