#include <gtest/gtest.h>

#include <thread>

#include "core/files/file_handle.hpp"
#include "core/files/transfer_memory.hpp"

namespace tavro {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

TEST(TransferMemoryTest, SlotsShrinkAsMoreFilesStreamWithinTheirBounds) {
  struct Case {
    std::size_t streaming;
    std::uint64_t file_size;
    std::size_t slot;
  };
  const Case cases[] = {
      {0, 100 * mib, transfer_slot_size},  // before the first file counts itself
      {1, 100 * mib, transfer_slot_size},
      {8, 100 * mib, transfer_slot_size},  // 16 MiB over two slots of eight files
      {16, 100 * mib, 512 * kib},
      {20, 100 * mib, 256 * kib},  // 16 MiB / 40 rounded down to a power of two
      {1000, 100 * mib, smallest_transfer_slot},
      {1, 1000, 1000},  // never more than the file
      {1, 0, 1},        // an empty file still has a slot to read its end into
      {1000, 10, 10},
  };
  for (const auto& c : cases) {
    TransferMemory memory;
    memory.streaming = c.streaming;
    EXPECT_EQ(transfer_slot(memory, c.file_size), c.slot) << c.streaming << " files, " << c.file_size << " bytes";
  }
}

TEST(TransferMemoryTest, StreamingFilesCountThemselvesWhileTheyLive) {
  auto memory = std::make_shared<TransferMemory>();
  {
    StreamingFile one(memory);
    StreamingFile two(memory);
    EXPECT_EQ(memory->streaming.load(), 2u);
  }
  EXPECT_EQ(memory->streaming.load(), 0u);
}

TEST(TransferMemoryTest, BuffersAreCountedUntilDroppedOnAnyThreadAndReused) {
  auto memory = std::make_shared<TransferMemory>();
  auto first = take_slot_buffer(memory, mib);
  auto second = take_slot_buffer(memory, mib);
  EXPECT_EQ(first->size(), mib);
  EXPECT_EQ(memory->held.load(), 2 * mib);
  const auto* reused = first->data();
  // The network thread lets go of a lent buffer.
  std::thread([held = std::move(first)]() mutable { held.reset(); }).join();
  EXPECT_EQ(memory->held.load(), mib);
  auto third = take_slot_buffer(memory, mib);
  EXPECT_EQ(third->data(), reused);
  // A spare far larger than asked is not handed out for a small slot.
  second.reset();
  auto small = take_slot_buffer(memory, 64 * kib);
  EXPECT_EQ(small->size(), 64 * kib);
  EXPECT_LT(small->capacity(), mib);
  EXPECT_EQ(memory->peak.load(), 2 * mib);
  third.reset();
  small.reset();
  EXPECT_EQ(memory->held.load(), 0u);
}

TEST(TransferMemoryTest, SparesNeverExceedTheBudget) {
  auto memory = std::make_shared<TransferMemory>();
  memory->budget = 3 * mib;
  std::vector<SlotBuffer> out;
  for (int i = 0; i < 8; ++i) out.push_back(take_slot_buffer(memory, mib));
  out.clear();
  std::lock_guard lock(memory->mutex);
  EXPECT_EQ(memory->spare.size(), 3u);
  EXPECT_EQ(memory->spare_bytes, 3 * mib);
}

}  // namespace
}  // namespace tavro
