#include "core/files/transfer_memory.hpp"

#include <algorithm>
#include <bit>

#include "core/files/file_handle.hpp"

namespace tavro {

StreamingFile::StreamingFile(std::shared_ptr<TransferMemory> memory) : memory_(std::move(memory)) {
  ++memory_->streaming;
}

StreamingFile::~StreamingFile() { --memory_->streaming; }

std::size_t transfer_slot(const TransferMemory& memory, std::uint64_t size) {
  const std::size_t files = std::max<std::size_t>(1, memory.streaming.load());
  // Powers of two: slots of a few sizes only are reused as spares, where
  // every size in between would leave the allocator's arenas fragmented.
  const std::size_t share =
      std::clamp(std::bit_floor(memory.budget / (2 * files)), smallest_transfer_slot, transfer_slot_size);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(size, share)));
}

SlotBuffer take_slot_buffer(const std::shared_ptr<TransferMemory>& memory, std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(memory->mutex);
    // A spare much larger than asked would hold memory the slot does not use.
    auto fits = std::find_if(memory->spare.begin(), memory->spare.end(),
                             [size](const auto& b) { return b.capacity() >= size && b.capacity() <= 2 * size; });
    if (fits != memory->spare.end()) {
      buffer = std::move(*fits);
      memory->spare.erase(fits);
      memory->spare_bytes -= buffer.capacity();
    }
  }
  buffer.resize(size);
  const std::size_t counted = buffer.capacity();
  const std::size_t now = memory->held += counted;
  for (std::size_t peak = memory->peak.load(); now > peak && !memory->peak.compare_exchange_weak(peak, now);) {
  }
  auto give_back = [memory, counted](std::vector<std::uint8_t>* returned) {
    std::unique_ptr<std::vector<std::uint8_t>> owned(returned);
    memory->held -= counted;
    std::lock_guard lock(memory->mutex);
    if (memory->spare_bytes + owned->capacity() > memory->budget) return;
    memory->spare_bytes += owned->capacity();
    memory->spare.push_back(std::move(*owned));
  };
  return SlotBuffer(new std::vector<std::uint8_t>(std::move(buffer)), std::move(give_back));
}

}  // namespace tavro
