#pragma once

// One connection to the relay and its outgoing queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/relay/protocol.hpp"
#include "relay/metrics.hpp"
#include "relay/source_pool.hpp"
#include "relay/token_bucket.hpp"
#include "relay/transport.hpp"

namespace tavro::relay {

struct RelayState;
using Key = net::relay::Key;
using Clock = std::chrono::steady_clock;

struct Client : std::enable_shared_from_this<Client> {
  Client(std::shared_ptr<RelayState> state, asio::ip::tcp::socket socket, asio::ip::address address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Shared, so a connection torn down with its io_context after the relay
  // handle is gone still finds what it unregisters from.
  std::shared_ptr<RelayState> owner;
  RelayState& state;
  Transport transport;
  asio::ip::address address;
  asio::ip::address source;                           // connection_source(address)
  std::optional<SourcePool<Client>::Place> unproven;  // until the key is proven
  bool holds_address_slot = false;                    // counted in per_address
  // From a trusted proxy, whose word on the client's address is still to
  // come (then `address` is the proxy's).
  bool proxied = false;
  asio::steady_timer wake;      // rings the writer
  asio::steady_timer deadline;  // handshake, idle and closing deadlines
  asio::steady_timer pace;      // holds reads back when over the rate

  std::deque<std::vector<uint8_t>> queue;
  size_t queued_bytes = 0;

  std::optional<Key> key;  // once authenticated
  bool closing = false;    // no more frames in or out but what is queued
  bool reader_done = false;
  bool writer_done = false;
  Clock::time_point opened;
  Clock::time_point last_heard;
  Clock::time_point close_by{};
  TokenBucket bucket;
  TokenBucket pings;
  // When this client was last told a key is absent, so it hears so at most
  // once a second per key.
  std::map<Key, Clock::time_point> absent_told;
};

// Queues one frame for the client. Drops it (false, counted) when the queue
// would go past its limit, or when all queues together would go past theirs
// and no bigger queue has packets to give up; unless `force` (the few
// control frames that end a connection).
bool enqueue(Client& client, std::vector<uint8_t> frame, bool force = false);
// Takes the frame at the front of the queue, for the writer.
std::vector<uint8_t> dequeue(Client& client);
// Takes the client out of the unproven pool and counts it against its
// source's proven clients.
void mark_proven(Client& client);
// Ends an unproven connection at once, to make room in the pool.
void drop_unproven(Client& client);
// Stops packets for the client's key from reaching it (when it still
// holds the key).
void unregister(Client& client);
// Takes no more frames, and gives the writer until the closing deadline to
// send what is queued before the connection ends.
void begin_closing(Client& client);
// Sends `refusal` (when not empty) and closes after the queue is written,
// within the closing deadline. Counts `reason`.
void close_client(Client& client, CloseReason reason, std::string_view refusal);

}  // namespace tavro::relay
