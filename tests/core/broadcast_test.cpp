#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/broadcast.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tavro {
namespace {

TEST(Broadcast, EverySubscriberSeesEverythingAndLaggardsAreTold) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast<int>>(3);
  auto early = Broadcast<int>::subscribe(channel, io.get_executor());
  channel->send(1);
  auto late = Broadcast<int>::subscribe(channel, io.get_executor());
  for (int v = 2; v <= 5; ++v) channel->send(v);

  // `early` is 5 behind with room for 3: it lost 1 and 2.
  auto first = early.try_receive();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).missed, 2u);
  for (int v = 3; v <= 5; ++v) EXPECT_EQ(std::get<int>(*early.try_receive()), v);
  EXPECT_FALSE(early.try_receive());

  // `late` subscribed after 1 and is 4 behind: it lost 2 only.
  EXPECT_EQ(std::get<Lagged>(*late.try_receive()).missed, 1u);
  // With room for three, 3, 4 and 5 remain, so reading resumes at 3 right after the single loss
  // report.
  EXPECT_EQ(std::get<int>(*late.try_receive()), 3);
}

TEST(Broadcast, AWaitingSubscriberWakesOnSend) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast<int>>(8);
  auto sub = Broadcast<int>::subscribe(channel, io.get_executor());
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = std::get<int>(co_await sub.receive()); }, asio::detached);
  // Runs the coroutine up to its wait in receive. The zero checked next shows that it is suspended
  // there, so the send below has to wake it rather than find a value already queued.
  io.poll();
  EXPECT_EQ(got, 0);
  channel->send(42);
  io.run();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace tavro
