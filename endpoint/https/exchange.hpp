#pragma once

// One-shot HTTPS requests (one request, one answer, then the server closes),
// for small services beside the relays. The TLS clients run on a thread of
// their own, so a slow server never holds up the QUIC network thread, and
// every call completes on its caller's executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "endpoint/error.hpp"
#include "endpoint/relay_url.hpp"
#include "endpoint/https/tls_client.hpp"

namespace tavro::net {

struct HttpReply {
  int status = 0;
  std::vector<uint8_t> body;
};

// The answer in `bytes` (head and body as received so far) once it is
// complete: its Content-Length reached, or, without one, when `closed`.
// None while more is needed; fails on a malformed head or a body longer
// than its Content-Length says.
NetResult<std::optional<HttpReply>> parse_http_reply(std::string_view bytes, bool closed);

class HttpsClient {
 public:
  // Trusts the system's CA store plus `ca_file` when given. Fails like
  // make_tls_trust.
  static NetResult<std::shared_ptr<HttpsClient>> start(const std::string& ca_file);

  // Sends `request` (a complete HTTP/1.1 request) to `url` and reads the
  // answer, at most `max_reply` bytes, all within `deadline`. Fails with
  // timed_out, io_error (cannot connect, TLS, a malformed or oversized
  // answer, closed before a whole answer) or cancelled.
  asio::awaitable<NetResult<HttpReply>> exchange(RelayUrl url, std::string request, size_t max_reply,
                                                 std::chrono::milliseconds deadline);

  explicit HttpsClient(std::shared_ptr<TlsTrust> trust);
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  // Ends every exchange still running and joins the thread.
  ~HttpsClient();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<TlsTrust> trust_;
  std::thread thread_;
};

}  // namespace tavro::net
