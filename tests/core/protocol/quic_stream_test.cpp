#include "core/protocol/quic_stream.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(FromNet, KeepsTheEndpointsWordingAndItsKind) {
  using net::NetErrorKind;
  const std::pair<NetErrorKind, FailureKind> cases[] = {
      {NetErrorKind::end_of_stream, FailureKind::connection_lost},
      {NetErrorKind::reset_by_peer, FailureKind::connection_lost},
      {NetErrorKind::stopped_by_peer, FailureKind::connection_lost},
      {NetErrorKind::closed_by_peer, FailureKind::connection_lost},
      {NetErrorKind::closed_locally, FailureKind::other},
      {NetErrorKind::connection_lost, FailureKind::connection_lost},
      {NetErrorKind::timed_out, FailureKind::timed_out},
      {NetErrorKind::refused, FailureKind::refused},
      {NetErrorKind::unreachable, FailureKind::unreachable},
      {NetErrorKind::endpoint_closed, FailureKind::other},
      {NetErrorKind::cancelled, FailureKind::cancelled},
      {NetErrorKind::invalid_argument, FailureKind::other},
      {NetErrorKind::io_error, FailureKind::other},
  };
  for (const auto& [net_kind, kind] : cases) {
    SCOPED_TRACE(net::kind_name(net_kind));
    const Error error = from_net(net::NetError{net_kind, 1, "what the endpoint said"});
    EXPECT_EQ(error.text(), "what the endpoint said");
    EXPECT_FALSE(error.code);
    EXPECT_EQ(error.failure_kind(), kind);
    EXPECT_EQ(error.wrapped("Beta is not reachable").failure_kind(), kind);
  }
}

}  // namespace
}  // namespace tavro
