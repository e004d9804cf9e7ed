#include "core/async/keyed_turns.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tavro {
namespace {

// Lets every other ready task run `times` times before continuing.
asio::awaitable<void> pass_rounds(int times) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Two turns per key, on one thread. A turn handed from a leaving holder to a
// waiter keeps the key full: a taker arriving then queues behind the waiters
// instead of making a third holder, and waiters are served in arrival order.
TEST(KeyedTurns, AKeyHasSoManyHoldersAtOnceAndServesWaitersInArrivalOrder) {
  asio::io_context io;
  auto turns = std::make_shared<KeyedTurns<int>>(2);
  std::vector<std::string> entered;
  std::map<int, int> inside;
  std::map<int, int> most;
  auto holder = [&](std::string name, int key, int arrive_after, int hold_for) -> asio::awaitable<void> {
    co_await pass_rounds(arrive_after);
    auto turn = co_await take_turn(turns, key);
    entered.push_back(name);
    most[key] = std::max(most[key], ++inside[key]);
    co_await pass_rounds(hold_for);
    --inside[key];
  };
  // "late" arrives while "third" holds the turn "first" handed it and
  // "fourth" still waits.
  asio::co_spawn(io, holder("first", 1, 0, 4), asio::detached);
  asio::co_spawn(io, holder("second", 1, 0, 60), asio::detached);
  asio::co_spawn(io, holder("third", 1, 0, 20), asio::detached);
  asio::co_spawn(io, holder("fourth", 1, 0, 2), asio::detached);
  asio::co_spawn(io, holder("late", 1, 12, 1), asio::detached);
  asio::co_spawn(io, holder("other key", 2, 1, 1), asio::detached);
  io.run();

  auto key_one = entered;
  std::erase(key_one, "other key");
  EXPECT_EQ(key_one, (std::vector<std::string>{"first", "second", "third", "fourth", "late"}));
  EXPECT_EQ(most[1], 2);
  // The other key's taker did not wait for the full one.
  EXPECT_LT(std::find(entered.begin(), entered.end(), "other key") - entered.begin(),
            std::find(entered.begin(), entered.end(), "third") - entered.begin());
  EXPECT_TRUE(turns->idle());
}

}  // namespace
}  // namespace tavro
