#pragma once

// The program's own tidying of what unfinished transfers leave: at start,
// and then once a day while it runs.

#include <chrono>
#include <memory>

#include "core/node/node.hpp"

namespace tavro {

// Sweeps the node's partial folder at once (old, empty and half-unpacked
// leftovers, partial_sweep.hpp) and the temporary folder of earlier
// versions' folder archives, then the partial folder again every `every`
// (old partial files only) for as long as the node lives. Each removal is
// logged with its path, size and reason.
void start_partial_sweeps(const std::shared_ptr<Node>& node, std::chrono::hours every = std::chrono::hours(24));

}  // namespace tavro
