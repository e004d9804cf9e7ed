#pragma once

// What requests that have not been answered yet may hold in memory: per
// connection, per unpaired device, for all unpaired devices together, and for
// the whole node. Unpaired devices share a part of the node's bound that is
// smaller than the whole, so paired devices always keep room.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/peer_id.hpp"

namespace tavro {

struct RequestLimits {
  std::size_t per_connection = 8u << 20;
  std::size_t per_unpaired_peer = 4u << 20;
  std::size_t unpaired = 24u << 20;
  std::size_t node = 96u << 20;
};

struct RequestBudget {
  explicit RequestBudget(RequestLimits limits) : limits(limits) {}

  // Bytes held, for tests and diagnostics.
  std::size_t node_used() const;

  RequestLimits limits;
  mutable std::mutex lock;
  std::size_t node_bytes = 0;      // guarded by lock
  std::size_t unpaired_bytes = 0;  // guarded by lock
  std::map<PeerId, std::size_t> unpaired_peers;  // guarded by lock; entries above zero only
};

// One connection's share; lives as long as the connection is served.
struct ConnectionBudget {
  std::shared_ptr<RequestBudget> node;
  PeerId remote;
  std::size_t used = 0;  // guarded by node->lock
};

// Bytes held for one request; given back when the request is answered (when
// the hold is dropped).
class RequestHold {
 public:
  RequestHold(std::shared_ptr<ConnectionBudget> connection, bool paired)
      : connection_(std::move(connection)), paired_(paired) {}
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;
  ~RequestHold();

  // Takes `bytes` more if every bound allows it; false (taking nothing) when
  // one would be passed.
  bool take(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<ConnectionBudget> connection_;
  bool paired_;
  std::size_t held_ = 0;
};

}  // namespace tavro
