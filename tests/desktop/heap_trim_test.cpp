#include "desktop/app/heap_trim.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// Looks in order: the node's activity count and running transfers, and
// whether that look trims.
TEST(TrimPolicy, TrimsOnceAtTheFirstQuietLookAfterTraffic) {
  struct Look {
    std::uint64_t activity;
    std::size_t running;
    bool trims;
  };
  const Look looks[] = {
      {0, 0, false},                  // nothing happened yet
      {0, 0, false},  {5, 0, false},  // traffic since the look before
      {9, 1, false},  {9, 1, false},  // a transfer still runs
      {9, 0, true},                   // quiet now
      {9, 0, false},                  // already trimmed
      {12, 0, false}, {12, 0, true},
  };
  TrimPolicy policy;
  for (std::size_t i = 0; i < std::size(looks); ++i)
    EXPECT_EQ(policy.look(looks[i].activity, looks[i].running), looks[i].trims) << "look " << i;
}

}  // namespace
}  // namespace tavro
