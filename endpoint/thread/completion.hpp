#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "endpoint/error.hpp"

namespace tavro::net {

// What the network thread knows of a caller's cancellation: a hook it may set
// while the operation is parked. Only the network thread reads or writes it.
struct CancelHook {
  std::function<void()> on_cancel;
};

// The end of one caller's operation, held by the network thread. Calling it
// once hands the result to the caller's own executor; the network thread never
// runs caller code.
template <class T>
class Completion {
 public:
  Completion() = default;
  Completion(std::move_only_function<void(NetResult<T>)> deliver, std::shared_ptr<CancelHook> hook)
      : deliver_(std::move(deliver)), hook_(std::move(hook)) {}

  explicit operator bool() const { return static_cast<bool>(deliver_); }

  void operator()(NetResult<T> result) {
    if (hook_) hook_->on_cancel = nullptr;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    if (deliver) deliver(std::move(result));
  }

  // Lets a parked operation be completed early when its caller cancels it.
  void on_cancel(std::function<void()> fn) {
    if (hook_) hook_->on_cancel = std::move(fn);
  }

 private:
  std::move_only_function<void(NetResult<T>)> deliver_;
  std::shared_ptr<CancelHook> hook_;
};

// Runs `start(Completion<T>)` on the network context and suspends the caller
// until the completion is called. Honours the caller's cancellation (for
// example the losing side of an `||` with a timer): the network thread then
// completes the operation with a `cancelled` error.
// A plain function, not a coroutine: g++ 12 mishandles temporaries passed to
// a coroutine inside a co_await expression.
template <class T, class Start>
asio::awaitable<NetResult<T>> on_network(asio::io_context& network, Start start) {
  // The operation travels behind a pointer: asio hands the initiation through
  // a coroutine parameter, and g++ 12 moves such parameters bitwise, which
  // breaks objects holding pointers into themselves (short strings).
  auto op = std::make_shared<Start>(std::move(start));
  auto init = [&network, op](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hook = std::make_shared<CancelHook>();
    if (slot.is_connected()) {
      slot.assign([&network, hook](asio::cancellation_type) {
        asio::post(network, [hook] {
          if (auto fn = std::move(hook->on_cancel)) {
            hook->on_cancel = nullptr;
            fn();
          }
        });
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    Completion<T> done(
        [handler = std::move(handler), work = std::move(work)](NetResult<T> result) mutable {
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result),
                          work = std::move(work)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
          });
        },
        hook);
    asio::post(network, [op, done = std::move(done)]() mutable { (*op)(std::move(done)); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(NetResult<T>)>(std::move(init),
                                                                                asio::use_awaitable);
}

}  // namespace tavro::net
