#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/async/broadcast.hpp"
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
  EXPECT_EQ(std::get<int>(*late.try_receive()), 3);
}

TEST(Broadcast, ValuesThatMustBeKeptSurviveAnyLag) {
  asio::io_context io;
  // Odd values must be kept; even ones may be lost.
  auto channel = std::make_shared<Broadcast<int>>(4, [](const int& v) { return v % 2 == 1; });
  auto slow = Broadcast<int>::subscribe(channel, io.get_executor());
  for (int v = 1; v <= 2000; ++v) channel->send(v);

  auto first = slow.try_receive();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  std::vector<int> odd;
  std::vector<int> even;
  while (auto next = slow.try_receive()) {
    ASSERT_TRUE(std::holds_alternative<int>(*next));
    int v = std::get<int>(*next);
    (v % 2 == 1 ? odd : even).push_back(v);
  }
  ASSERT_EQ(odd.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(odd[static_cast<std::size_t>(i)], 2 * i + 1);
  // Only the newest of the values that may be lost are left.
  EXPECT_LE(even.size(), 4u);
  EXPECT_EQ(std::get<Lagged>(*first).missed + even.size(), 1000u);
}

TEST(Broadcast, AValueIsReleasedOnceEverySubscriberReadIt) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast<std::shared_ptr<int>>>(1024);
  auto a = Broadcast<std::shared_ptr<int>>::subscribe(channel, io.get_executor());
  auto b = Broadcast<std::shared_ptr<int>>::subscribe(channel, io.get_executor());
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  channel->send(std::move(value));

  (void)a.try_receive();
  EXPECT_FALSE(watch.expired());  // b has not read it yet
  (void)b.try_receive();
  EXPECT_TRUE(watch.expired());

  // A subscriber that is gone holds nothing either.
  auto kept = std::make_shared<int>(8);
  watch = kept;
  {
    auto c = Broadcast<std::shared_ptr<int>>::subscribe(channel, io.get_executor());
    channel->send(std::move(kept));
    (void)a.try_receive();
    (void)b.try_receive();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, AWaitingSubscriberWakesOnSend) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast<int>>(8);
  auto sub = Broadcast<int>::subscribe(channel, io.get_executor());
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = std::get<int>(co_await sub.receive()); }, asio::detached);
  io.poll();
  EXPECT_EQ(got, 0);
  channel->send(42);
  io.run();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace tavro
