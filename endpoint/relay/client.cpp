#include "endpoint/relay/client.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "endpoint/https/http_head.hpp"

namespace tavro::net {

SigningSeed::~SigningSeed() { sodium_memzero(seed.data(), seed.size()); }

RelayClient::RelayClient(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust,
                         std::shared_ptr<const SigningSeed> seed, RelayClientOptions options,
                         RelayClientHandlers handlers)
    : io_(io), url_(std::move(url)), trust_(std::move(trust)), seed_(std::move(seed)), options_(options),
      handlers_(std::move(handlers)), retry_(io), pinger_(io), deadline_(io), backoff_(options.first_backoff) {}

std::shared_ptr<RelayClient> RelayClient::start(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust,
                                                std::shared_ptr<const SigningSeed> seed, RelayClientOptions options,
                                                RelayClientHandlers handlers) {
  auto client = std::make_shared<RelayClient>(io, std::move(url), std::move(trust), std::move(seed), options,
                                              std::move(handlers));
  client->connect();
  return client;
}

void RelayClient::connect() {
  if (phase_ == Phase::stopped) return;
  phase_ = Phase::upgrading;
  head_.clear();
  reader_ = relay::FrameReader{};
  ping_out_.reset();
  std::weak_ptr<RelayClient> weak = weak_from_this();
  TlsClient::Handlers h;
  h.on_ready = [weak] {
    if (auto self = weak.lock()) self->on_tls_ready();
  };
  h.on_data = [weak](std::span<const uint8_t> bytes) {
    if (auto self = weak.lock()) self->on_bytes(bytes);
  };
  h.on_closed = [weak](const std::string& why) {
    if (auto self = weak.lock()) self->lose(why);
  };
  tls_ = TlsClient::start(io_, url_, trust_, options_.connect_deadline, std::move(h));
  // The whole set-up, authentication included, has one deadline.
  deadline_.expires_after(options_.connect_deadline);
  deadline_.async_wait([weak](std::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->phase_ != Phase::ready && self->phase_ != Phase::stopped)
      self->lose("timed out connecting");
  });
}

void RelayClient::on_tls_ready() {
  std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  if (url_.port != 443) host += fmt::format(":{}", url_.port);
  auto request = relay::upgrade_request(host);
  tls_->send(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()), options_.send_queue_limit);
}

void RelayClient::on_bytes(std::span<const uint8_t> bytes) {
  if (phase_ == Phase::upgrading) {
    // The answer's head, then frames may follow in the same bytes.
    size_t room = http::max_head - head_.size();
    size_t take = std::min(room, bytes.size());
    size_t before = head_.size();
    head_.append(reinterpret_cast<const char*>(bytes.data()), take);
    auto end = http::find_head_end(head_);
    if (!end) {
      if (head_.size() >= http::max_head) lose("the relay's answer to the upgrade is too long");
      return;
    }
    auto upgraded = relay::parse_upgrade_response(std::string_view(head_).substr(0, *end));
    if (!upgraded) return lose(upgraded.error());
    phase_ = Phase::authenticating;
    bytes = bytes.subspan(*end - before);
  }
  auto now = std::chrono::steady_clock::now();
  while (!bytes.empty() && phase_ != Phase::stopped && phase_ != Phase::idle) {
    auto frame = reader_.read(bytes);
    if (!frame) return lose("relay protocol error: " + frame.error());
    if (!*frame) break;
    on_frame(**frame, now);
    // The next frame fills this one's room: no allocation per datagram.
    reader_.reuse(std::move((*frame)->payload));
  }
}

void RelayClient::on_frame(const relay::Frame& frame, std::chrono::steady_clock::time_point now) {
  auto type = relay::known_frame_type(frame.type);
  if (!type) return;  // newer servers may add types
  if (phase_ == Phase::authenticating) {
    if (*type == relay::FrameType::challenge) {
      auto nonce = relay::parse_challenge(frame.payload);
      if (!nonce) return lose("relay protocol error: " + nonce.error());
      auto auth = relay::sign_auth(seed_->seed, url_.host, *nonce);
      write(relay::encode_auth(auth.key, auth.signature));
      return;
    }
    if (*type == relay::FrameType::welcome) {
      phase_ = Phase::ready;
      deadline_.cancel();
      ready_since_ = std::chrono::steady_clock::now();
      last_error_.clear();
      for (auto& f : std::exchange(pending_, {})) tls_->send(f, options_.send_queue_limit);
      ping();
      if (handlers_.on_ready) handlers_.on_ready();
      return;
    }
  }
  switch (*type) {
    case relay::FrameType::refused: {
      auto reason = relay::parse_refused(frame.payload);
      return lose("the relay refused: " + (reason ? *reason : std::string("(unreadable reason)")));
    }
    case relay::FrameType::recv: {
      if (phase_ != Phase::ready) return lose("relay protocol error: a packet came before the welcome");
      auto addressed = relay::parse_recv(frame.payload);
      if (!addressed) return lose("relay protocol error: " + addressed.error());
      last_used_ = now;
      if (handlers_.on_datagram) handlers_.on_datagram(addressed->key, addressed->datagram, now);
      end_datagrams_soon();
      return;
    }
    case relay::FrameType::ping: {
      auto data = relay::parse_ping(frame.payload);
      if (!data) return lose("relay protocol error: " + data.error());
      write(relay::encode_pong(*data));
      return;
    }
    case relay::FrameType::pong: {
      auto data = relay::parse_ping(frame.payload);
      if (!data) return lose("relay protocol error: " + data.error());
      if (ping_out_ && ping_out_->first == *data) {
        rtt_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ping_out_->second);
        ping_out_.reset();
        if (handlers_.on_rtt) handlers_.on_rtt();
      }
      return;
    }
    case relay::FrameType::peer_absent:
      // The handshake or connection times out on its own; nothing to do.
      return;
    case relay::FrameType::challenge:
    case relay::FrameType::welcome:
    case relay::FrameType::auth:
    case relay::FrameType::send:
      return lose(fmt::format("relay protocol error: unexpected frame type 0x{:02x}", frame.type));
  }
}

// Runs once the handler of the current read has returned, so every datagram
// of that read (up to 64 KiB of TLS records) is in before the flush.
void RelayClient::end_datagrams_soon() {
  if (datagrams_end_posted_ || !handlers_.on_datagrams_end) return;
  datagrams_end_posted_ = true;
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->datagrams_end_posted_ = false;
    if (self->phase_ != Phase::stopped && self->handlers_.on_datagrams_end) self->handlers_.on_datagrams_end();
  });
}

void RelayClient::write(const std::vector<uint8_t>& frame) {
  if (tls_) tls_->send(frame, options_.send_queue_limit + frame.size());
}

void RelayClient::send(const NodeId& to, std::span<const uint8_t> datagrams, size_t segment) {
  if (phase_ == Phase::stopped || segment == 0) return;
  last_used_ = std::chrono::steady_clock::now();
  for (size_t off = 0; off < datagrams.size(); off += segment)
    send_one(to, datagrams.subspan(off, std::min(segment, datagrams.size() - off)));
}

bool RelayClient::send_one(const NodeId& to, std::span<const uint8_t> datagram) {
  auto header = relay::send_header(to, datagram.size());
  if (!header) return false;
  if (phase_ != Phase::ready) {
    if (pending_.size() >= options_.pending_limit) return false;
    std::vector<uint8_t> frame(header->begin(), header->end());
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    pending_.push_back(std::move(frame));
    return true;
  }
  // Straight into the TLS client's plain buffer: no frame of its own.
  return tls_->send(*header, datagram, options_.send_queue_limit);
}

void RelayClient::ping() {
  pinger_.cancel();
  if (phase_ != Phase::ready) return;
  relay::PingData data;
  randombytes_buf(data.data(), data.size());
  ping_out_.emplace(data, std::chrono::steady_clock::now());
  write(relay::encode_ping(data));
  pinger_.expires_after(options_.ping_interval);
  pinger_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->ping();
  });
}

void RelayClient::lose(const std::string& why) {
  if (phase_ == Phase::stopped || phase_ == Phase::idle) return;
  // A connection that held a while earns quick retries again; one the relay
  // ends right after its welcome does not, or such a relay would be asked
  // four times a second.
  if (phase_ == Phase::ready && std::chrono::steady_clock::now() - ready_since_ >= options_.max_backoff)
    backoff_ = options_.first_backoff;
  phase_ = Phase::idle;
  last_error_ = why;
  if (tls_) tls_->close();
  tls_.reset();
  deadline_.cancel();
  pinger_.cancel();
  pending_.clear();
  // A short random spread, so devices that lost one relay together do not
  // all come back at the same instant.
  auto jitter = std::chrono::milliseconds(randombytes_uniform(static_cast<uint32_t>(backoff_.count() / 4 + 1)));
  retry_.expires_after(backoff_ + jitter);
  backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  retry_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->connect();
  });
  if (handlers_.on_lost) handlers_.on_lost(why);
}

void RelayClient::stop() {
  phase_ = Phase::stopped;
  if (tls_) tls_->close();
  tls_.reset();
  retry_.cancel();
  pinger_.cancel();
  deadline_.cancel();
  pending_.clear();
}

}  // namespace tavro::net
