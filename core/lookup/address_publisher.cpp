#include "core/lookup/address_publisher.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/lookup/address_lookup.hpp"
#include "core/lookup/public_address.hpp"

namespace tavro {
namespace {

std::chrono::milliseconds retry_delay(unsigned failures) {
  auto delay = publish_first_retry;
  for (unsigned i = 1; i < failures && delay < publish_longest_retry; ++i) delay *= 2;
  return std::min(delay, publish_longest_retry);
}

std::chrono::milliseconds until(PublishState::Clock::time_point due, PublishState::Clock::time_point now) {
  if (due <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

}  // namespace

std::optional<std::chrono::milliseconds> publish_wait(const PublishState& state,
                                                      const std::vector<TransportAddress>& current,
                                                      PublishState::Clock::time_point now,
                                                      std::chrono::milliseconds refresh) {
  if (current.empty()) return std::nullopt;
  if (state.failures > 0) {
    // New addresses are worth a try soon, whatever failed before.
    auto delay = state.attempted != current ? publish_first_retry : retry_delay(state.failures);
    return until(state.last_attempt + delay, now);
  }
  if (state.published != current) return std::chrono::milliseconds{0};
  return until(state.published_at + refresh, now);
}

asio::awaitable<void> publish_addresses(asio::any_io_executor executor, PublishTarget target,
                                        std::shared_ptr<const RecordSigner> signer,
                                        std::function<std::optional<NodeAddress>()> current_address,
                                        PublisherSettings settings) {
  PublishState state;
  asio::steady_timer timer(executor);
  for (;;) {
    auto address = current_address();
    if (!address) co_return;
    auto addrs = publishable_addresses(address->addrs, settings.include_private);
    const auto now = PublishState::Clock::now();
    auto wait = publish_wait(state, addrs, now, target.refresh);
    if (wait && wait->count() == 0) {
      state.last_attempt = now;
      state.attempted = addrs;
      state.last_sequence = next_sequence(state.last_sequence, millis_since_1970());
      AddressRecord record{NodeAddress{address->id, addrs}, state.last_sequence, seconds_since_1970()};
      auto bytes = signer->sign(record);
      if (!bytes) {
        // Only more addresses than fit can cause this; wait for them to change.
        spdlog::error("cannot sign the address record: {}", bytes.error().text());
        ++state.failures;
        continue;
      }
      auto answer = co_await target.publish(address->id, std::move(*bytes), record.seq, signer);
      if (answer && *answer == PublishAnswer::stored) {
        spdlog::info("address record published service={} seq={}", target.name, record.seq);
        state.published = std::move(addrs);
        state.published_at = PublishState::Clock::now();
        state.failures = 0;
        continue;
      }
      ++state.failures;
      if (!answer) {
        spdlog::warn("could not publish the address record: {}", answer.error().text());
        continue;
      }
      // The place holds a newer record than our clock makes (the clock
      // went back, or another program uses this key): count on from it.
      auto stored = co_await target.fetch(address->id);
      if (stored && *stored) {
        if (auto held = decode_record(**stored); held) state.last_sequence = std::max(state.last_sequence, held->seq);
      }
      spdlog::warn("could not publish the address record: the service holds a newer one service={}", target.name);
      continue;
    }
    timer.expires_after(wait ? std::min(*wait, settings.poll_interval) : settings.poll_interval);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace tavro
