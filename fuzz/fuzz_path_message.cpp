// Bytes a peer (or anyone) could send to the QUIC socket as a path message:
// neither the sealed form nor a body that passed the seal crashes the
// decoder, and whatever body decodes seals and opens to the same message.

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "endpoint/nat/path_message.hpp"

namespace net = tavro::net;

namespace {

const net::PathKey& fixed_key() {
  static const net::PathKey key = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    net::NodeId peer;
    std::array<uint8_t, 64> secret;
    std::array<uint8_t, 32> other{};
    other.fill(8);
    crypto_sign_seed_keypair(peer.data(), secret.data(), other.data());
    auto made = net::path_key(seed, peer);
    if (!made) std::abort();
    net::PathKey out;
    out.shared = made->shared;
    return out;
  }();
  return key;
}

bool same(const net::PathMessage& a, const net::PathMessage& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<net::PathCandidates>(&a)) {
    auto& y = std::get<net::PathCandidates>(b);
    return x->tag == y.tag && x->addresses == y.addresses;
  }
  if (auto* x = std::get_if<net::PathProbe>(&a))
    return x->transaction == std::get<net::PathProbe>(b).transaction &&
           x->reply_to == std::get<net::PathProbe>(b).reply_to;
  return std::get<net::PathAnswer>(a).transaction == std::get<net::PathAnswer>(b).transaction &&
         std::get<net::PathAnswer>(a).seen_from == std::get<net::PathAnswer>(b).seen_from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sodium_init() < 0) std::abort();
  std::span<const uint8_t> bytes(data, size);
  (void)net::path_message_tag(bytes);
  (void)net::open_path_message(fixed_key(), bytes);
  auto body = net::decode_path_body(bytes);
  if (!body) return 0;
  auto sealed = net::seal_path_message(fixed_key(), net::PathTag{}, *body);
  if (std::holds_alternative<net::PathAnswer>(*body) && sealed.size() > net::path_probe_size) std::abort();
  auto opened = net::open_path_message(fixed_key(), sealed);
  if (!opened || !same(*opened, *body)) std::abort();
  return 0;
}
