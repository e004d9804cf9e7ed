#pragma once

// Frame buffers that the relay's thread reuses: a forwarded packet takes one,
// and the writer gives it back once the packet is on its way, so a steady
// flow of packets allocates nothing.

#include <cstdint>
#include <vector>

namespace tavro::relay {

// A buffer for one frame, empty, with room kept from an earlier frame when
// there is one.
std::vector<uint8_t> take_frame_buffer();

// Keeps `buffer` for a later frame: at most 1,024 of them per thread, each
// with room for a packet of at most 4 KiB, so what waits here stays under
// 4 MiB; larger or further buffers are freed.
void give_back_frame_buffer(std::vector<uint8_t> buffer);

}  // namespace tavro::relay
