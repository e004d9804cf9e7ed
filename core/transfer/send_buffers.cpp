#include "core/transfer/send_buffers.hpp"

namespace tavro {

namespace {

// The stream holds up to its send buffer (8 MiB) of unacknowledged slots,
// and each comes back once acknowledged: keeping that many makes a steady
// transfer reuse the same buffers instead of mapping and faulting in a fresh
// one per slot. The pool keeps no more than the send had in flight at once.
constexpr std::size_t spares_kept = 16;

}  // namespace

LentBuffer take_send_buffer(const std::shared_ptr<SendBuffers>& pool, std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(pool->mutex);
    if (!pool->spare.empty()) {
      buffer = std::move(pool->spare.back());
      pool->spare.pop_back();
    }
  }
  buffer.resize(size);
  auto give_back = [pool](std::vector<std::uint8_t>* returned) {
    std::unique_ptr<std::vector<std::uint8_t>> owned(returned);
    std::lock_guard lock(pool->mutex);
    if (pool->spare.size() < spares_kept) pool->spare.push_back(std::move(*owned));
  };
  return LentBuffer(new std::vector<std::uint8_t>(std::move(buffer)), std::move(give_back));
}

}  // namespace tavro
