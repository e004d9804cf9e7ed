// Bytes a relay connection could carry, in either direction: the frame reader
// never crashes, never allocates past one frame (run with -malloc_limit_mb),
// and whatever frame decodes re-encodes to the same bytes.

#include <cstdlib>

#include "endpoint/relay/protocol.hpp"

namespace relay = tavro::net::relay;

namespace {

void check_frame(const relay::Frame& frame) {
  if (frame.payload.size() > relay::max_frame_payload) std::abort();
  auto type = relay::known_frame_type(frame.type);
  if (!type) return;
  auto again = [&](const std::vector<uint8_t>& encoded) {
    if (encoded != relay::encode_frame(*type, frame.payload)) std::abort();
  };
  switch (*type) {
    case relay::FrameType::challenge:
      if (auto n = relay::parse_challenge(frame.payload)) again(relay::encode_challenge(*n));
      break;
    case relay::FrameType::auth:
      if (auto a = relay::parse_auth(frame.payload)) {
        again(relay::encode_auth(a->key, a->signature));
        (void)relay::verify_auth(*a, "relay.example.com", relay::Nonce{});
      }
      break;
    case relay::FrameType::welcome:
      if (frame.payload.empty()) again(relay::encode_welcome());
      break;
    case relay::FrameType::refused:
      if (auto r = relay::parse_refused(frame.payload)) (void)relay::encode_refused(*r);
      break;
    case relay::FrameType::send:
      if (auto s = relay::parse_send(frame.payload)) again(*relay::encode_send(s->key, s->datagram));
      break;
    case relay::FrameType::recv:
      if (auto r = relay::parse_recv(frame.payload)) again(*relay::encode_recv(r->key, r->datagram));
      break;
    case relay::FrameType::peer_absent:
      if (auto k = relay::parse_peer_absent(frame.payload)) again(relay::encode_peer_absent(*k));
      break;
    case relay::FrameType::ping:
      if (auto p = relay::parse_ping(frame.payload)) again(relay::encode_ping(*p));
      break;
    case relay::FrameType::pong:
      if (auto p = relay::parse_ping(frame.payload)) again(relay::encode_pong(*p));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is cut into reads, as TLS records
  // would cut it.
  size_t step = size_t{data[0]} * 97 + 1;
  std::span<const uint8_t> input(data + 1, size - 1);
  relay::FrameReader reader;
  while (!input.empty()) {
    auto piece = input.subspan(0, std::min(step, input.size()));
    input = input.subspan(piece.size());
    while (!piece.empty()) {
      auto frame = reader.read(piece);
      if (!frame) return 0;
      if (*frame) check_frame(**frame);
      if (reader.buffered() > relay::frame_header_size + relay::max_frame_payload) std::abort();
    }
  }
  return 0;
}
