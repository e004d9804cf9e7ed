#include "core/node/request_budget.hpp"

namespace tavro {

std::size_t RequestBudget::node_used() const {
  std::lock_guard guard(lock);
  return node_bytes;
}

bool RequestHold::take(std::size_t bytes) {
  RequestBudget& budget = *connection_->node;
  std::lock_guard guard(budget.lock);
  const RequestLimits& limits = budget.limits;
  if (connection_->used + bytes > limits.per_connection || budget.node_bytes + bytes > limits.node) return false;
  if (!paired_) {
    std::size_t peer = 0;
    if (auto it = budget.unpaired_peers.find(connection_->remote); it != budget.unpaired_peers.end()) peer = it->second;
    if (peer + bytes > limits.per_unpaired_peer || budget.unpaired_bytes + bytes > limits.unpaired) return false;
    if (bytes > 0) budget.unpaired_peers[connection_->remote] = peer + bytes;
    budget.unpaired_bytes += bytes;
  }
  connection_->used += bytes;
  budget.node_bytes += bytes;
  held_ += bytes;
  return true;
}

RequestHold::~RequestHold() {
  if (held_ == 0) return;
  RequestBudget& budget = *connection_->node;
  std::lock_guard guard(budget.lock);
  connection_->used -= held_;
  budget.node_bytes -= held_;
  if (!paired_) {
    budget.unpaired_bytes -= held_;
    auto it = budget.unpaired_peers.find(connection_->remote);
    if (it != budget.unpaired_peers.end()) {
      it->second -= held_;
      if (it->second == 0) budget.unpaired_peers.erase(it);
    }
  }
}

}  // namespace tavro
