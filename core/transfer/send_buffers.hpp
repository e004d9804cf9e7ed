#pragma once

// The buffers a send reads its file into and lends to the stream, which
// keeps them until the peer has acknowledged their bytes: the file's bytes
// reach the packets without a copy of ours. A buffer comes back to its pool
// when the stream lets go of it, on the network thread, so a long transfer
// reuses a few instead of allocating one per slot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro {

struct SendBuffers {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;  // guarded by mutex
};

using LentBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// A buffer of `size` bytes, a spare one when the pool has it; back to `pool`
// once its last share is dropped, on whichever thread drops it.
LentBuffer take_send_buffer(const std::shared_ptr<SendBuffers>& pool, std::size_t size);

}  // namespace tavro
