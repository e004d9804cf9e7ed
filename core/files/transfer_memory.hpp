#pragma once

// What a node's file transfers hold in their slot buffers, both ways
// together. A file streams through slots of transfer_slot(): the more files
// stream at once, the smaller each slot, so a send of many large files holds
// about the budget rather than a pair of full slots per file. A send lends
// its slots to the stream, which keeps them until the peer acknowledged
// them and lets go of them on the network thread; drained buffers are kept
// for reuse within the budget, so a steady transfer neither allocates nor
// faults in fresh pages per slot.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro {

// The slot buffers of all transfers at once, beyond what a stream holds
// unacknowledged (the endpoint's connection send buffer bounds that).
inline constexpr std::size_t transfer_memory_budget = 16u << 20;
// No slot is smaller, however many files stream: a hand-over between threads
// per slot must stay cheap next to the bytes it carries.
inline constexpr std::size_t smallest_transfer_slot = 64u << 10;

struct TransferMemory {
  std::size_t budget = transfer_memory_budget;
  std::atomic<std::size_t> streaming{0};  // files streaming now, both ways
  std::atomic<std::size_t> held{0};       // bytes of slot buffers out now
  std::atomic<std::size_t> peak{0};       // the most `held` ever was
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;  // guarded by mutex
  std::size_t spare_bytes = 0;                   // guarded by mutex
};

// Counts a file as streaming while it lives.
class StreamingFile {
 public:
  explicit StreamingFile(std::shared_ptr<TransferMemory> memory);
  ~StreamingFile();
  StreamingFile(const StreamingFile&) = delete;
  StreamingFile& operator=(const StreamingFile&) = delete;

 private:
  std::shared_ptr<TransferMemory> memory_;
};

// The slot for the next piece of a file of `size` bytes: the budget shared
// by two slots of every file streaming now, rounded down to a power of two,
// between smallest_transfer_slot and transfer_slot_size, never more than the
// file.
std::size_t transfer_slot(const TransferMemory& memory, std::uint64_t size);

using SlotBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// A buffer of `size` bytes, counted in `memory` until its last share is
// dropped (on whichever thread), then kept as a spare while the spares fit
// in the budget.
SlotBuffer take_slot_buffer(const std::shared_ptr<TransferMemory>& memory, std::size_t size);

}  // namespace tavro
