#include "relay/lookup_service.hpp"

#include <spdlog/spdlog.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/lookup/address_record.hpp"
#include "endpoint/node_address.hpp"
#include "relay/address_budget.hpp"
#include "relay/source_prefix.hpp"
#include "relay/state.hpp"

namespace tavro::relay {
uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {

// Reads the body of `length` bytes: what came after the head, then the
// connection. None when the connection ends first.
asio::awaitable<std::optional<std::vector<uint8_t>>> read_body(Client& client, std::vector<uint8_t> rest,
                                                               size_t length) {
  // Bytes beyond the announced length are dropped; a connection carries one request, so nothing
  // later needs them.
  if (rest.size() > length) rest.resize(length);
  std::array<uint8_t, 1024> chunk;
  while (rest.size() < length) {
    // Never asks for more than is missing: with 200 of 1500 bytes at hand, it wants 1024 at first
    // and 276 once those have come.
    auto want = std::min(chunk.size(), length - rest.size());
    auto n = co_await client.transport.read_some(std::span(chunk.data(), want));
    if (!n) co_return std::nullopt;
    rest.insert(rest.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return rest;
}

std::string answer_get(RelayState& state, const LookupRequest& request) {
  auto found = get_record(*state.lookup, request.key, oldest_fresh_record_time());
  if (!found) {
    spdlog::error("relay: {}", found.error());
    return lookup_response(503);
  }
  // The outer value reports a store failure, the inner one whether a fresh record was found.
  if (!*found) return lookup_response(404);
  std::string_view body(reinterpret_cast<const char*>((*found)->data()), (*found)->size());
  return lookup_response(200, body);
}

std::string answer_put(Client& client, const LookupRequest& request, const std::vector<uint8_t>& body) {
  auto& state = client.state;
  auto refuse = [&](int status, std::string_view why) {
    state.metrics.lookup_refused_total.fetch_add(1, std::memory_order_relaxed);
    spdlog::debug("relay: lookup record for {} from {} refused: {}", net::to_hex(request.key),
                  client.address.to_string(), why);
    return lookup_response(status);
  };
  auto id = peer_id_from_bytes(request.key);
  if (!id) return refuse(400, id.error().text());
  auto record = verify_record(body, *id, unix_now());
  if (!record) return refuse(400, record.error().text());
  if (!sequence_in_window(record->seq, record->time)) return refuse(400, "sequence number far past the record's time");
  auto known = has_record(*state.lookup, request.key);
  if (!known) {
    spdlog::error("relay: {}", known.error());
    return lookup_response(503);
  }
  const auto& limits = *state.config.lookup;
  if (!*known &&
      !admit_request(state.new_key_budgets,
                     {double(limits.new_keys_per_day) / 86'400.0, limits.new_keys_per_day, limits.max_addresses},
                     rate_source(client.address), Clock::now())) {
    return refuse(429, "too many new keys from this address today");
  }
  auto put = put_record(*state.lookup, request.key, record->seq, record->time, body, oldest_fresh_record_time());
  if (!put) {
    spdlog::error("relay: {}", put.error());
    return lookup_response(503);
  }
  switch (*put) {
    case PutOutcome::stored:
      state.metrics.lookup_stored_total.fetch_add(1, std::memory_order_relaxed);
      return lookup_response(204);
    case PutOutcome::not_newer: return refuse(409, "not newer than the stored record");
    case PutOutcome::full:
      spdlog::warn("relay: lookup store full ({} records); refusing new keys", state.lookup->max_records);
      return refuse(507, "store full");
  }
  return lookup_response(503);
}

}  // namespace

bool sequence_in_window(uint64_t seq, uint64_t time) {
  constexpr uint64_t slack_ms = 86'400'000;
  constexpr uint64_t latest_time = (UINT64_MAX - slack_ms) / 1000;
  return time <= latest_time && seq <= time * 1000 + slack_ms;
}

// Stops at 0 instead of wrapping when the clock reads less than the lifetime: with a lifetime of
// 100, a clock of 1000 gives 900 and a clock of 60 gives 0.
uint64_t oldest_fresh_record_time() {
  auto now = unix_now();
  auto lifetime = static_cast<uint64_t>(record_lifetime.count());
  return now > lifetime ? now - lifetime : 0;
}

asio::awaitable<std::string> answer_lookup(Client& client, std::expected<LookupRequest, int> request,
                                           std::vector<uint8_t> rest) {
  auto& state = client.state;
  if (!state.lookup) co_return lookup_response(404);
  if (!request) co_return lookup_response(request.error());
  if (!admit_lookup(state.lookup_budgets, *state.config.lookup, rate_source(client.address), Clock::now())) {
    state.metrics.lookup_throttled_total.fetch_add(1, std::memory_order_relaxed);
    co_return lookup_response(429);
  }
  if (request->method == LookupRequest::Method::get) co_return answer_get(state, *request);
  auto body = co_await read_body(client, std::move(rest), request->content_length);
  if (!body) co_return std::string();
  co_return answer_put(client, *request, *body);
}

// Sweeps once at the start, then after each wait. A failed sweep is logged and tried again next
// time.
asio::awaitable<void> sweep_lookup_store(std::shared_ptr<RelayState> state, std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->lookup && !state->draining) {
    auto removed = remove_expired(*state->lookup, oldest_fresh_record_time());
    if (!removed) {
      spdlog::error("relay: {}", removed.error());
    } else if (*removed > 0) {
      spdlog::info("relay: {} expired lookup records removed", *removed);
    }
    asio::error_code ec;
    timer.expires_after(interval);
    // A cancelled wait sets ec instead of throwing, and the loop condition then decides whether to
    // go on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tavro::relay
