#pragma once

// Sizes as people read them, the same in the window, its notifications and
// tavro-cli: decimal units (1 KB = 1000 bytes), three significant figures.

#include <cstdint>
#include <string>

namespace tavro {

// "999 B", "1.0 KB", "1.5 MB", "31 MB", "1000 KB" (999,999 bytes: the unit
// grows only at a whole 1000 of the one below), up to "TB", which has no
// upper bound. One decimal below 10 of the unit, none from 10 on; halves
// round up, computed on the exact byte count.
std::string size_text(std::uint64_t bytes);

}  // namespace tavro
