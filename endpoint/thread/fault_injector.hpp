#pragma once

#include <random>

#include "endpoint/config.hpp"

namespace tavro::net {

enum class FaultAction { send, drop, duplicate, reorder, delay };

// Decides, datagram by datagram, what the seeded fault plan does to it.
struct FaultInjector {
  FaultConfig config;
  std::mt19937_64 rng{config.seed};

  explicit FaultInjector(FaultConfig c) : config(c), rng(c.seed) {}
  FaultAction next();
};

}  // namespace tavro::net
