#include "endpoint/thread/fault_injector.hpp"

namespace tavro::net {

FaultAction FaultInjector::next() {
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  // Each action owns a slice of [0, 1) as wide as its fraction.
  const double r = roll(rng);
  const double drop_end = config.drop;
  const double duplicate_end = drop_end + config.duplicate;
  const double reorder_end = duplicate_end + config.reorder;
  const double delay_end = reorder_end + config.delay;
  if (r < drop_end) return FaultAction::drop;
  if (r < duplicate_end) return FaultAction::duplicate;
  if (r < reorder_end) return FaultAction::reorder;
  if (r < delay_end) return FaultAction::delay;
  return FaultAction::send;
}

}  // namespace tavro::net
