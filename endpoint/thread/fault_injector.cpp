#include "endpoint/thread/fault_injector.hpp"

namespace tavro::net {

FaultAction FaultInjector::next() {
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  double r = roll(rng);
  if ((r -= config.drop) < 0) return FaultAction::drop;
  if ((r -= config.duplicate) < 0) return FaultAction::duplicate;
  if ((r -= config.reorder) < 0) return FaultAction::reorder;
  if ((r -= config.delay) < 0) return FaultAction::delay;
  return FaultAction::send;
}

}  // namespace tavro::net
