#include "relay/session.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "core/lookup/address_record.hpp"
#include "endpoint/https/http_head.hpp"
#include "endpoint/node_address.hpp"
#include "relay/client.hpp"
#include "relay/forwarding.hpp"
#include "relay/frame_buffers.hpp"
#include "relay/listener.hpp"
#include "relay/lookup_service.hpp"
#include "relay/proxied_address.hpp"
#include "relay/state.hpp"

namespace tavro::relay {
namespace {

namespace wire = net::relay;

std::vector<uint8_t> to_vector(std::string_view text) { return {text.begin(), text.end()}; }

// Writes what is queued, in order, until the connection closes; then sends
// TLS close_notify and the TCP half-close.
asio::awaitable<void> write_loop(std::shared_ptr<Client> client) {
  for (;;) {
    if (client->queue.empty()) {
      if (client->closing) break;
      asio::error_code ec;
      client->wake.expires_at(Clock::time_point::max());
      co_await client->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Hand a batch to TLS in one write, so that many small frames share a
    // record (each record costs its own encryption and header), then wait
    // for the socket once for all of it. The batch is the thread's: it is
    // used up before the wait.
    thread_local std::vector<uint8_t> batch;
    batch.clear();
    while (!client->queue.empty() && batch.size() < 256 * 1024) {
      auto frame = dequeue(*client);
      batch.insert(batch.end(), frame.begin(), frame.end());
      give_back_frame_buffer(std::move(frame));
    }
    bool failed = !client->transport.write(batch);
    if (failed || !co_await client->transport.flush()) {
      client->transport.close();
      break;
    }
  }
  if (client->transport.socket().is_open()) co_await client->transport.shutdown();
  client->writer_done = true;
  client->deadline.cancel();
}

// Ends connections that miss their deadline: the handshake (TLS, upgrade and
// Auth), silence once authenticated, and the closing grace.
asio::awaitable<void> watch_deadlines(std::shared_ptr<Client> client) {
  const auto& limits = client->state.config.limits;
  for (;;) {
    if (client->reader_done && client->writer_done) co_return;
    // The connection's state picks the deadline, and closing wins over the rest. A new frame moves
    // last_heard but not the timer: with a 60 s idle timeout and a frame at second 130, a timer
    // set for second 160 fires, finds the deadline now at 190 and sleeps again.
    Clock::time_point due = client->closing ? client->close_by
                            : client->key   ? client->last_heard + limits.idle_timeout
                                            : client->opened + limits.handshake_timeout;
    if (Clock::now() >= due) {
      if (client->closing) {
        client->transport.close();
        co_return;
      }
      if (client->key) {
        close_client(*client, CloseReason::idle, "idle for too long");
      } else {
        // No message is sent, as there may be no TLS session yet to carry one. With closing set,
        // serve_client does not count the broken handshake a second time as tls_failed.
        client->state.metrics.close(CloseReason::handshake_timeout);
        client->closing = true;
        client->transport.close();
        client->wake.cancel();
        co_return;
      }
      continue;
    }
    asio::error_code ec;
    // Nothing suspends between working out the deadline and this wait, so a cancel cannot slip by
    // unseen. Expiry and cancel are treated alike: ec is ignored and the state is read anew.
    client->deadline.expires_at(due);
    co_await client->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Answers an HTTP request and closes.
void answer_and_close(Client& client, std::string_view answer, std::optional<CloseReason> reason) {
  enqueue(client, to_vector(answer), true);
  if (reason) {
    close_client(client, *reason, "");
  } else {
    begin_closing(client);
  }
}

// Reads the request head, after what `head` already holds; leaves what came
// after it in `rest`. None when the connection ended or the head is over the
// limit (then it answered 400).
asio::awaitable<std::optional<std::string>> read_head(Client& client, std::vector<uint8_t>& rest, std::string head) {
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    if (auto end = net::http::find_head_end(head)) {
      rest.assign(head.begin() + static_cast<std::ptrdiff_t>(*end), head.end());
      head.resize(*end);
      co_return head;
    }
    if (head.size() > net::http::max_head) {
      answer_and_close(client, wire::error_response(400), CloseReason::bad_request);
      co_return std::nullopt;
    }
    auto n = co_await client.transport.read_some(chunk);
    if (!n) co_return std::nullopt;
    head.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// The client address a trusted proxy put before the stream in a PROXY v2
// header: none when the stream starts otherwise or the header names none
// (what was read is left in `early` either way); an error for a malformed
// header or a connection that ended.
asio::awaitable<std::expected<std::optional<asio::ip::address>, std::string>> read_proxy_header(Client& client,
                                                                                                std::string& early) {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, max_proxy_header> chunk;
  for (;;) {
    if (!bytes.empty()) {
      if (!may_be_proxy_header(bytes)) {
        early.assign(bytes.begin(), bytes.end());
        co_return std::nullopt;
      }
      auto header = parse_proxy_header(bytes);
      if (!header) co_return std::unexpected(header.error());
      if (*header) {
        early.assign(bytes.begin() + static_cast<std::ptrdiff_t>((*header)->length), bytes.end());
        co_return (*header)->source;
      }
    }
    auto n = co_await client.transport.read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// For a connection from a trusted proxy: takes the client's address from
// the PROXY header or else the request's X-Forwarded-For, and reads the
// head. None when the connection is to end (answered or refused).
asio::awaitable<std::optional<std::string>> read_proxied_head(Client& client, std::vector<uint8_t>& rest) {
  std::string early;
  auto named = co_await read_proxy_header(client, early);
  if (!named) {
    if (named.error() != "closed") answer_and_close(client, wire::error_response(400), CloseReason::bad_request);
    co_return std::nullopt;
  }
  if (*named && !readdress(client, **named)) {
    answer_and_close(client, wire::error_response(429), std::nullopt);
    co_return std::nullopt;
  }
  auto head = co_await read_head(client, rest, std::move(early));
  if (!head || !client.proxied) co_return head;
  auto request = net::http::parse_request(*head);
  auto forwarded = request ? forwarded_for(request->fields) : std::nullopt;
  // Without either, the connection is the proxy's own, budgeted as such.
  if (!readdress(client, forwarded.value_or(client.address))) {
    answer_and_close(client, wire::error_response(429), std::nullopt);
    co_return std::nullopt;
  }
  co_return head;
}

// Checks an Auth frame and, when it holds, gives the client its key.
bool authenticate(Client& client, const wire::Frame& frame, const wire::Nonce& nonce) {
  auto& state = client.state;
  if (frame.type != static_cast<uint8_t>(wire::FrameType::auth)) {
    close_client(client, CloseReason::protocol_error, "expected auth");
    return false;
  }
  auto auth = wire::parse_auth(frame.payload);
  if (!auth || !wire::verify_auth(*auth, state.name, nonce)) {
    spdlog::info("relay: refused {}: bad signature", client.address.to_string());
    close_client(client, CloseReason::bad_auth, "authentication failed");
    return false;
  }
  if (state.allow && !state.allow->contains(auth->key)) {
    spdlog::info("relay: refused {}: key {} is not allowed", client.address.to_string(), net::to_hex(auth->key));
    close_client(client, CloseReason::not_allowed, "key not allowed on this relay");
    return false;
  }
  if (auto held = state.per_address.find(client.source);
      held != state.per_address.end() && held->second >= state.config.limits.max_per_address) {
    close_client(client, CloseReason::per_address, "too many connections from this address");
    return false;
  }
  mark_proven(client);
  client.key = auth->key;
  auto& slot = state.by_key[auth->key];
  if (slot) {
    auto older = std::move(slot);
    slot.reset();
    older->key.reset();  // its key now belongs to the newer connection
    close_client(*older, CloseReason::replaced, "replaced by a newer connection");
  } else {
    state.metrics.clients.fetch_add(1);
  }
  slot = client.shared_from_this();
  client.last_heard = Clock::now();
  client.deadline.cancel();  // from the handshake deadline to the idle one
  enqueue(client, wire::encode_welcome(), true);
  spdlog::debug("relay: {} authenticated from {}", net::to_hex(auth->key), client.address.to_string());
  return true;
}

// What a frame costs its sender's budget: its size, and never less than a
// full QUIC packet, so that a flood of tiny frames (one-byte Sends, Pings)
// is held to as few frames a second as a flood of real packets, and the
// relay's thread stays free for everyone else. Real clients send QUIC
// packets of about this size; their acknowledgements are smaller, but come
// at a fraction of the data's rate.
constexpr uint64_t min_frame_charge = 1200;

// A client over its budget is held back at least this long: the budget
// refills meanwhile, so the rate stays the same, but the relay wakes for it
// a few hundred times a second instead of once per frame.
constexpr auto min_pace = std::chrono::milliseconds(5);

// Takes the frame's cost from the client's budget: how long to hold the
// reading of further frames back (zero while within it).
Clock::duration charge(Client& client, const wire::Frame& frame, Clock::time_point now) {
  uint64_t cost = std::max<uint64_t>(wire::frame_header_size + frame.payload.size(), min_frame_charge);
  auto wait = client.bucket.take(cost, now);
  return wait > Clock::duration::zero() ? std::max<Clock::duration>(wait, min_pace) : wait;
}

// One frame from an authenticated client.
bool handle_frame(Client& client, const wire::Frame& frame) {
  auto type = wire::known_frame_type(frame.type);
  if (type == wire::FrameType::send) {
    auto send = wire::parse_send(frame.payload);
    if (!send) {
      close_client(client, CloseReason::protocol_error, send.error());
      return false;
    }
    forward(client, *send);
    return true;
  }
  if (type == wire::FrameType::ping) {
    auto ping = wire::parse_ping(frame.payload);
    if (!ping) {
      close_client(client, CloseReason::protocol_error, ping.error());
      return false;
    }
    // Pings past their rate go unanswered: a Pong is work and queue space
    // for a frame that carries nothing. A client that pings without reading
    // loses pongs like any other frame.
    auto now = Clock::now();
    (void)client.pings.take(0, now);
    if (client.pings.tokens >= 1) {
      (void)client.pings.take(1, now);
      enqueue(client, wire::encode_pong(*ping));
    }
    return true;
  }
  if (type == wire::FrameType::pong) return true;
  close_client(client, CloseReason::protocol_error, fmt::format("unexpected frame type {}", frame.type));
  return false;
}

}  // namespace

asio::awaitable<void> serve_client(std::shared_ptr<Client> client) {
  auto executor = co_await asio::this_coro::executor;
  spawn_task(executor, "relay: watch a client's deadlines", watch_deadlines(client));
  auto& state = client->state;
  auto finish = [&] {
    unregister(*client);
    client->reader_done = true;
    client->deadline.cancel();
  };

  if (auto tls = co_await client->transport.handshake(); !tls) {
    if (!client->closing) state.metrics.close(CloseReason::tls_failed);
    spdlog::debug("relay: TLS with {} failed: {}", client->address.to_string(), tls.error());
    client->closing = true;
    client->writer_done = true;
    client->transport.close();
    finish();
    co_return;
  }
  spawn_task(executor, "relay: write to a client", write_loop(client));

  std::vector<uint8_t> rest;
  // Not one conditional expression: g++ 12 frees its result early when
  // both branches are co_awaits.
  std::optional<std::string> head;
  if (client->proxied) {
    head = co_await read_proxied_head(*client, rest);
  } else {
    head = co_await read_head(*client, rest, {});
  }
  if (!head) {
    finish();
    co_return;
  }
  if (auto lookup = parse_lookup_request(*head, max_record_size)) {
    auto answer = co_await answer_lookup(*client, std::move(*lookup), std::move(rest));
    if (answer.empty()) {
      // The body was cut short: nothing to answer, only to close.
      begin_closing(*client);
    } else {
      answer_and_close(*client, answer, std::nullopt);
    }
    finish();
    co_return;
  }
  // Malformed heads come here too, to be refused.
  auto target = wire::parse_upgrade_request(*head);
  if (!target) {
    answer_and_close(*client, wire::error_response(target.error()), CloseReason::bad_request);
    finish();
    co_return;
  }
  if (*target == wire::RequestTarget::health) {
    answer_and_close(*client, wire::health_response(), std::nullopt);
    finish();
    co_return;
  }
  if (state.draining) {
    answer_and_close(*client, wire::error_response(503), CloseReason::shutting_down);
    finish();
    co_return;
  }
  if (state.by_key.size() >= state.config.limits.max_clients) {
    answer_and_close(*client, wire::error_response(503), CloseReason::full);
    finish();
    co_return;
  }
  wire::Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  enqueue(*client, to_vector(wire::switching_protocols_response()), true);
  enqueue(*client, wire::encode_challenge(nonce), true);

  wire::FrameReader reader;
  std::vector<uint8_t> chunk(4 * 1024);
  std::span<const uint8_t> input(rest);
  for (;;) {
    while (!input.empty() && !client->closing) {
      auto frame = reader.read(input);
      if (!frame) {
        close_client(*client, CloseReason::frame_too_large, "frame too large");
        break;
      }
      if (!*frame) break;
      if (!client->key) {
        if (!authenticate(*client, **frame, nonce)) break;
        continue;
      }
      // One reading of the clock per frame, for both of its uses.
      const auto now = Clock::now();
      client->last_heard = now;
      if (!handle_frame(*client, **frame)) break;
      auto wait = charge(*client, **frame, now);
      reader.reuse(std::move((*frame)->payload));
      if (wait > Clock::duration::zero()) {
        state.metrics.throttled_total.fetch_add(1, std::memory_order_relaxed);
        asio::error_code ec;
        client->pace.expires_after(wait);
        co_await client->pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // A closing connection is read (and what comes discarded) until the peer
    // closes too or the closing deadline passes, so the refusal reaches it.
    auto n = co_await client->transport.read_some(chunk);
    if (!n) break;
    if (client->closing) continue;
    input = std::span<const uint8_t>(chunk.data(), *n);
  }
  if (!client->closing) begin_closing(*client);
  finish();
}

}  // namespace tavro::relay
