#pragma once

// One QUIC connection on the network thread (connection.cpp) and its
// streams (streams.cpp): what the endpoint's callers and the dispatcher
// ask of them.

#include "endpoint/thread/core.hpp"

namespace tavro::net {

NetResult<std::shared_ptr<QuicConn>> make_client_conn(EndpointCore& core, size_t socket_index,
                                                      const asio::ip::udp::endpoint& remote, const NodeId& expected,
                                                      const std::string& alpn);
NetResult<std::shared_ptr<QuicConn>> make_server_conn(EndpointCore& core, size_t socket_index,
                                                      const sockaddr_storage& local, const sockaddr_storage& remote,
                                                      const ngtcp2_pkt_hd& hd);
void conn_read(QuicConn& c, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
               size_t len);
// Serves waiting operations, sends what is due and re-arms the timer.
void conn_progress(QuicConn& c);
void conn_close(QuicConn& c, uint64_t app_code, const std::string& reason);
void conn_fail(QuicConn& c, NetError error, std::optional<CloseInfo> close_info);
void register_cid(QuicConn& c, const uint8_t* data, size_t len);

// Streams (streams.cpp).
void stream_open(QuicConn& c, Completion<OpenedStream> done);
void stream_accept(QuicConn& c, Completion<int64_t> done);
// With `owner`, the bytes are kept without a copy, with a share of `owner`,
// until acknowledged.
void stream_write(QuicConn& c, int64_t id, std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                  Completion<void> done);
void stream_finish(QuicConn& c, int64_t id, Completion<void> done);
void stream_delivered(QuicConn& c, int64_t id, Completion<void> done);
void stream_read(QuicConn& c, int64_t id, std::span<uint8_t> into, ReadMode mode, Completion<size_t> done);
void stream_stop(QuicConn& c, int64_t id, uint64_t code);
void stream_reset(QuicConn& c, int64_t id, uint64_t code);
void stream_release(QuicConn& c, int64_t id);
void service_streams(QuicConn& c);
void fail_streams(QuicConn& c, const NetError& error);
std::shared_ptr<StreamState> find_stream(QuicConn& c, int64_t id);
std::shared_ptr<StreamState> new_stream(QuicConn& c, int64_t id);
void queue_for_send(QuicConn& c, StreamState& s);
// A 64 KiB chunk for a stream's bytes, from the connection's spares when it
// has one; and one handed back for reuse.
std::vector<uint8_t> take_chunk(QuicConn& c);
void give_back_chunk(QuicConn& c, std::vector<uint8_t> chunk);

}  // namespace tavro::net
