#include "cli/probe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <cstdlib>
#include <sodium.h>
#include <unistd.h>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/base/random.hpp"
#include "core/pairing/ticket.hpp"
#include "core/protocol/address_text.hpp"
#include "core/protocol/quic_stream.hpp"

namespace tavro::cli {

using namespace asio::experimental::awaitable_operators;

Result<NodeAddress> parse_probe_target(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) {
    auto ticket = parse_code(text);
    if (!ticket) return fail("expected ID@IP:PORT or a pairing code");
    return ticket->addr;
  }
  auto id = parse_peer_id(text.substr(0, at));
  if (!id) return fail("bad id in target", id.error());
  auto address = parse_socket_address(text.substr(at + 1));
  if (!address) return fail("bad address in target (expected IP:PORT or [IPv6]:PORT)");
  return NodeAddress{*id, {TransportAddress{TransportAddress::Ip{*address}}}};
}

namespace {

// The seed in `path`, made (owner-only) when the file does not exist yet.
Result<std::array<std::uint8_t, 32>> key_from_file(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> seed{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, seed.data(), seed.size());
    char extra;
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != 32 || more != 0) return fail(utf8_from_path(path) + " does not hold a 32-byte key");
    return seed;
  }
  if (errno != ENOENT) return std::unexpected(os_error("cannot read " + utf8_from_path(path), errno));
  random_bytes(seed);
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create " + utf8_from_path(path), errno));
  bool written = ::write(fd, seed.data(), seed.size()) == 32;
  ::close(fd);
  if (!written) return fail("cannot write " + utf8_from_path(path));
  return seed;
}

asio::awaitable<Result<ProbeOutcome>> run_probe(net::Endpoint& endpoint, NodeAddress target,
                                                std::vector<std::uint8_t> bytes, std::chrono::seconds timeout) {
  auto connection = co_await endpoint.connect(to_net(target), std::string(tavro_alpn));
  if (!connection) co_return std::unexpected(from_net(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(from_net(stream.error()));

  ProbeOutcome outcome;
  auto collect = [&]() -> asio::awaitable<std::string> {
    // A peer may answer and stop reading before all was sent (a refused
    // frame header, say): the answer is still read.
    auto written = bytes.empty() ? net::NetResult<void>{} : co_await stream->write_all(bytes);
    // Finishing tells the peer that no more bytes follow. It is skipped after a failed write,
    // whose error is kept in the outcome while reading goes on.
    if (written) written = co_await stream->finish();
    if (!written) outcome.write_error = written.error().text();
    for (;;) {
      auto got = co_await stream->read_some(std::size_t{65536});
      if (!got) {
        if (got.error().kind == net::NetErrorKind::end_of_stream) co_return "finished";
        co_return got.error().text();
      }
      outcome.answer.insert(outcome.answer.end(), got->begin(), got->end());
    }
  };
  // The clock starts once the stream is open, so the timeout bounds the exchange and not the
  // connecting.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // Whichever side succeeds first cancels the other; index 0 is collect. The outcome lives outside
  // collect, so bytes received before a timeout are kept.
  auto raced = co_await (collect() || deadline.async_wait(asio::use_awaitable));
  outcome.ending = raced.index() == 0 ? std::get<0>(raced) : "timed out";
  connection->close(0, "probe done");
  co_return outcome;
}

}  // namespace

Result<ProbeOutcome> probe(const ProbeOptions& options) {
  net::EndpointConfig config;
  if (options.key_file) {
    auto seed = key_from_file(*options.key_file);
    if (!seed) return std::unexpected(seed.error());
    config.secret_key = *seed;
  } else {
    random_bytes(config.secret_key);
  }
  config.alpns = {std::string(tavro_alpn)};
  config.discovery_service = "tavro";
  config.local_discovery = false;
  // A code may name a relay: the probe reaches it as a client of that relay.
  if (const char* ca = std::getenv("TAVRO_RELAY_CA"); ca != nullptr) config.relay_ca_file = ca;
  auto endpoint = net::Endpoint::bind(std::move(config));
  if (!endpoint) return fail("could not start networking", from_net(endpoint.error()));

  asio::io_context io;
  auto wrapped = [&]() -> asio::awaitable<std::optional<Result<ProbeOutcome>>> {
    co_return co_await run_probe(*endpoint, options.target, options.bytes, options.timeout);
  };
  auto future = asio::co_spawn(io, wrapped(), asio::use_future);
  // Returns only when the coroutine has ended, so the references it captured stay valid and get()
  // below does not block.
  io.run();
  auto result = std::move(*future.get());
  endpoint->close();
  return result;
}

}  // namespace tavro::cli
