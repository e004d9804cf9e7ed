#include "relay/frame_buffers.hpp"

#include <cstddef>

namespace tavro::relay {
namespace {

constexpr std::size_t kept_buffers = 1024;
constexpr std::size_t kept_capacity = 4096;

std::vector<std::vector<uint8_t>>& spare_buffers() {
  thread_local std::vector<std::vector<uint8_t>> spare = [] {
    std::vector<std::vector<uint8_t>> list;
    list.reserve(kept_buffers);
    return list;
  }();
  return spare;
}

}  // namespace

std::vector<uint8_t> take_frame_buffer() {
  auto& spare = spare_buffers();
  if (spare.empty()) return {};
  auto buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

void give_back_frame_buffer(std::vector<uint8_t> buffer) {
  auto& spare = spare_buffers();
  if (spare.size() >= kept_buffers || buffer.capacity() == 0 || buffer.capacity() > kept_capacity) return;
  buffer.clear();
  spare.push_back(std::move(buffer));
}

}  // namespace tavro::relay
