#pragma once

// Asking one DNS server for the TXT records at a name: over UDP, again over
// TCP when the answer comes truncated (RFC 7766), with DNS cookies (RFC
// 7873) when given a jar to keep them in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "endpoint/dns/cookies.hpp"
#include "endpoint/error.hpp"

namespace tavro::net::dns {

// The longest answer taken over TCP; a TXT record here is at most a few KiB.
inline constexpr size_t max_tcp_answer = 16 * 1024;
// The EDNS0 UDP size we announce, and how often a UDP query is sent again.
inline constexpr uint16_t client_udp_size = 1232;
inline constexpr std::chrono::milliseconds udp_retry_interval{1000};

// The TXT records at `name` (no trailing dot), each its character-strings
// joined; CNAMEs in the answer are followed. Empty when the name does not
// exist (NXDOMAIN) or holds no TXT record. Datagrams that do not parse or
// do not answer this query (id, question) are ignored, as a forged answer
// may be; the query is sent again every udp_retry_interval until `timeout`.
// Fails with timed_out when no answer came within `timeout`, refused when
// the server answered with another error code (the text names it),
// connection_lost (a protocol error) for a TCP answer that does not parse,
// does not answer the query or is over max_tcp_answer, unreachable or
// io_error for socket failures. With `cookies`, each query carries our
// cookie for the server and the server cookie it gave last; an answer whose
// cookie is not ours is not the answer (over UDP it is ignored).
asio::awaitable<NetResult<std::vector<std::vector<uint8_t>>>> fetch_txt(asio::any_io_executor executor,
                                                                        asio::ip::udp::endpoint server,
                                                                        std::string name,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::shared_ptr<CookieJar> cookies = {});

}  // namespace tavro::net::dns
