#include "endpoint/dns/client.hpp"

#include <sodium.h>

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "endpoint/dns/message.hpp"
#include "endpoint/node_address.hpp"

namespace tavro::net::dns {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How many CNAMEs in a row are followed.
constexpr int max_aliases = 8;
// Big enough that a datagram over the size we announced arrives whole and is
// still read as one answer; longer ones are cut and fail to parse.
constexpr size_t udp_buffer_size = 4096;

using Texts = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> query_for(uint16_t id, const std::string& name, std::vector<uint8_t> cookie) {
  Message m;
  m.id = id;
  // Recursion desired: the server may be a resolver as well as the zone's
  // own server.
  m.recursion_desired = true;
  m.questions.push_back({name, static_cast<uint16_t>(RecordType::txt), class_in, name});
  m.edns = Edns{client_udp_size, 0, std::move(cookie)};
  return encode(m);
}

// Whether `answer` is the reply to our query: a response with its id and
// the same single question.
bool answers(const Message& answer, uint16_t id, const std::string& name) {
  if (!answer.response || answer.id != id || answer.opcode != 0 || answer.questions.size() != 1) return false;
  const auto& q = answer.questions.front();
  return q.name == name && q.type == static_cast<uint16_t>(RecordType::txt) && q.klass == class_in;
}

// Whether the answer's cookie (if any) is ours, keeping its server cookie.
bool cookie_fits(CookieJar* cookies, const asio::ip::udp::endpoint& server, const Message& answer) {
  if (!cookies) return true;
  if (!answer.edns) return true;
  return cookies->take(server, answer.edns->cookie);
}

NetResult<Texts> texts_of(const Message& answer, const std::string& name) {
  if (answer.rcode == Rcode::name_error) return Texts{};
  if (answer.rcode != Rcode::no_error) {
    return net_fail(NetErrorKind::refused, fmt::format("the server answered {}", rcode_name(answer.rcode)));
  }
  std::string owner = name;
  for (int step = 0; step < max_aliases; ++step) {
    auto alias = std::find_if(answer.records.begin(), answer.records.end(), [&](const Record& r) {
      return r.section == Section::answer && r.name == owner && r.type == static_cast<uint16_t>(RecordType::cname);
    });
    if (alias == answer.records.end()) break;
    auto* target = std::get_if<std::string>(&alias->data);
    if (!target) break;
    owner = *target;
  }
  Texts texts;
  for (const auto& r : answer.records) {
    if (r.section != Section::answer || r.name != owner || r.type != static_cast<uint16_t>(RecordType::txt)) continue;
    if (auto* strings = std::get_if<std::vector<std::string>>(&r.data)) texts.push_back(join_txt(*strings));
  }
  return texts;
}

// One answer over TCP, within `deadline`.
asio::awaitable<NetResult<Message>> ask_over_tcp(asio::any_io_executor executor, asio::ip::tcp::endpoint server,
                                                 const std::vector<uint8_t>& query, Clock::time_point deadline) {
  asio::ip::tcp::socket socket(executor);
  auto exchange = [&]() -> asio::awaitable<NetResult<std::vector<uint8_t>>> {
    auto [ec] = co_await socket.async_connect(server, as_tuple);
    if (ec) co_return net_fail(NetErrorKind::unreachable, fmt::format("cannot connect over TCP: {}", ec.message()));
    std::array<uint8_t, 2> prefix{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
    std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(query)};
    auto [wec, w] = co_await asio::async_write(socket, parts, as_tuple);
    if (wec) co_return net_fail(NetErrorKind::io_error, fmt::format("cannot send over TCP: {}", wec.message()));
    auto [pec, p] = co_await asio::async_read(socket, asio::buffer(prefix), as_tuple);
    if (pec) co_return net_fail(NetErrorKind::io_error, fmt::format("no answer over TCP: {}", pec.message()));
    size_t length = size_t(prefix[0]) << 8 | prefix[1];
    if (length > max_tcp_answer) {
      co_return net_fail(NetErrorKind::connection_lost, fmt::format("answer of {} bytes is over {}", length, max_tcp_answer));
    }
    std::vector<uint8_t> bytes(length);
    auto [bec, b] = co_await asio::async_read(socket, asio::buffer(bytes), as_tuple);
    if (bec) co_return net_fail(NetErrorKind::io_error, fmt::format("answer cut short over TCP: {}", bec.message()));
    co_return bytes;
  };
  asio::steady_timer timer(executor, deadline);
  auto raced = co_await (exchange() || timer.async_wait(as_tuple));
  if (raced.index() == 1) co_return net_fail(NetErrorKind::timed_out, "no answer over TCP in time");
  auto& bytes = std::get<0>(raced);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto message = decode(*bytes);
  if (!message) co_return net_fail(NetErrorKind::connection_lost, "the answer over TCP does not parse");
  co_return std::move(*message);
}

// The answer over UDP, or the first one with TC set; datagrams that are not
// our answer are skipped.
asio::awaitable<NetResult<Message>> ask_over_udp(asio::any_io_executor executor, asio::ip::udp::endpoint server,
                                                 const std::vector<uint8_t>& query, uint16_t id,
                                                 const std::string& name, Clock::time_point deadline,
                                                 CookieJar* cookies) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  // Connected: the system drops datagrams from any other address.
  if (socket.open(server.protocol(), ec); !ec) socket.connect(server, ec);
  if (ec) co_return net_fail(NetErrorKind::io_error, fmt::format("cannot open a UDP socket: {}", ec.message()));
  std::vector<uint8_t> buffer(udp_buffer_size);
  asio::steady_timer timer(executor);
  size_t ignored = 0;
  for (auto wait = udp_retry_interval; Clock::now() < deadline; wait *= 2) {
    auto [sec, s] = co_await socket.async_send(asio::buffer(query), as_tuple);
    if (sec) co_return net_fail(NetErrorKind::io_error, fmt::format("cannot send over UDP: {}", sec.message()));
    timer.expires_at(std::min(deadline, Clock::now() + wait));
    for (;;) {
      auto raced = co_await (socket.async_receive(asio::buffer(buffer), as_tuple) || timer.async_wait(as_tuple));
      if (raced.index() == 1) break;
      auto [rec, n] = std::get<0>(raced);
      if (rec == asio::error::connection_refused) {
        co_return net_fail(NetErrorKind::unreachable, "nothing listens there (port unreachable)");
      }
      if (rec) co_return net_fail(NetErrorKind::io_error, fmt::format("cannot receive over UDP: {}", rec.message()));
      auto message = decode(std::span(buffer.data(), n));
      if (message && answers(*message, id, name) && cookie_fits(cookies, server, *message))
        co_return std::move(*message);
      ++ignored;
    }
  }
  co_return net_fail(NetErrorKind::timed_out,
                     ignored == 0 ? std::string("no answer in time")
                                  : fmt::format("no answer in time ({} datagrams that were not the answer ignored)", ignored));
}

}  // namespace

asio::awaitable<NetResult<Texts>> fetch_txt(asio::any_io_executor executor, asio::ip::udp::endpoint server,
                                            std::string name, std::chrono::milliseconds timeout,
                                            std::shared_ptr<CookieJar> cookies) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  auto where = to_string(server);
  auto failed = [&](const NetError& e) {
    return std::unexpected(NetError{e.kind, e.app_code, fmt::format("TXT {} from {}: {}", name, where, e.message)});
  };
  auto deadline = Clock::now() + timeout;
  if (sodium_init() < 0) co_return net_fail(NetErrorKind::io_error, "libsodium failed to start");
  uint16_t id = 0;
  randombytes_buf(&id, sizeof id);
  auto query = query_for(id, name, cookies ? cookies->option_for(server) : std::vector<uint8_t>{});

  auto answer = co_await ask_over_udp(executor, server, query, id, name, deadline, cookies.get());
  if (!answer) co_return failed(answer.error());
  if (answer->truncated) {
    answer = co_await ask_over_tcp(executor, asio::ip::tcp::endpoint(server.address(), server.port()), query, deadline);
    if (!answer) co_return failed(answer.error());
    if (!answers(*answer, id, name) || answer->truncated || !cookie_fits(cookies.get(), server, *answer)) {
      co_return failed(NetError{NetErrorKind::connection_lost, std::nullopt, "the answer over TCP is not for this query"});
    }
  }
  auto texts = texts_of(*answer, name);
  if (!texts) co_return failed(texts.error());
  co_return std::move(*texts);
}

}  // namespace tavro::net::dns
