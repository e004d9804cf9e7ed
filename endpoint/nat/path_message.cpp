#include "endpoint/nat/path_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "endpoint/thread/big_endian.hpp"

namespace tavro::net {
namespace {

// In clear: marker, kind, the receiver's tag, nonce. Sealed: the tag again
// (crypto_box authenticates only what it seals), then the body: its kind,
// then what that kind carries.
constexpr uint8_t marker_byte = 0x0c;
constexpr size_t nonce_at = 10;
constexpr size_t clear_size = nonce_at + crypto_box_NONCEBYTES;
constexpr size_t sealed_overhead = clear_size + crypto_box_MACBYTES + sizeof(PathTag);
constexpr size_t address_body_size = 1 + 16 + 2;  // family, address (IPv4 in the first four), port
constexpr size_t probe_body_size = path_probe_size - sealed_overhead;
constexpr size_t answer_body_size = 1 + sizeof(PathTransaction) + address_body_size;
constexpr size_t max_candidates_body_size = 1 + sizeof(PathTag) + 1 + max_path_candidates * address_body_size;
constexpr size_t max_datagram_size = sealed_overhead + max_candidates_body_size;
static_assert(answer_body_size <= probe_body_size, "an answer is never larger than a probe");
static_assert(probe_body_size >= 1 + sizeof(PathTransaction) + sizeof(PathTag));

enum class Kind : uint8_t { candidates = 1, probe = 2, answer = 3 };
constexpr uint8_t path_family_v4 = 4;
constexpr uint8_t path_family_v6 = 6;

void put_address(std::vector<uint8_t>& out, const asio::ip::udp::endpoint& e) {
  std::array<uint8_t, 16> bytes{};
  if (e.address().is_v4()) {
    out.push_back(path_family_v4);
    auto v4 = e.address().to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    out.push_back(path_family_v6);
    auto v6 = e.address().to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  put_be16(out, e.port());
}

std::optional<asio::ip::udp::endpoint> get_address(const uint8_t* p) {
  uint16_t port = get_be16(p + 17);
  if (p[0] == path_family_v4) {
    if (std::any_of(p + 5, p + 17, [](uint8_t b) { return b != 0; })) return std::nullopt;
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), p + 1, 4);
    return asio::ip::udp::endpoint(asio::ip::address_v4(v4), port);
  }
  if (p[0] == path_family_v6) {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), p + 1, 16);
    return asio::ip::udp::endpoint(asio::ip::address_v6(v6), port);
  }
  return std::nullopt;
}

struct BodyWriter {
  std::vector<uint8_t> operator()(const PathCandidates& m) const {
    std::vector<uint8_t> out{static_cast<uint8_t>(Kind::candidates)};
    out.insert(out.end(), m.tag.begin(), m.tag.end());
    size_t count = std::min(m.addresses.size(), max_path_candidates);
    out.push_back(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) put_address(out, m.addresses[i]);
    return out;
  }
  std::vector<uint8_t> operator()(const PathProbe& m) const {
    std::vector<uint8_t> out{static_cast<uint8_t>(Kind::probe)};
    out.insert(out.end(), m.transaction.begin(), m.transaction.end());
    out.insert(out.end(), m.reply_to.begin(), m.reply_to.end());
    out.resize(probe_body_size, 0);
    return out;
  }
  std::vector<uint8_t> operator()(const PathAnswer& m) const {
    std::vector<uint8_t> out{static_cast<uint8_t>(Kind::answer)};
    out.insert(out.end(), m.transaction.begin(), m.transaction.end());
    put_address(out, m.seen_from);
    return out;
  }
};

}  // namespace

PathKey::~PathKey() { sodium_memzero(shared.data(), shared.size()); }

std::optional<PathKey> path_key(const std::array<uint8_t, 32>& own_seed, const NodeId& peer) {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> own_public;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> own_secret;
  std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> x_secret, x_peer;
  crypto_sign_seed_keypair(own_public.data(), own_secret.data(), own_seed.data());
  bool ok = crypto_sign_ed25519_sk_to_curve25519(x_secret.data(), own_secret.data()) == 0 &&
            crypto_sign_ed25519_pk_to_curve25519(x_peer.data(), peer.data()) == 0;
  PathKey key;
  // beforenm fails for a peer point of small order (an all-zero secret).
  ok = ok && crypto_box_beforenm(key.shared.data(), x_peer.data(), x_secret.data()) == 0;
  sodium_memzero(own_secret.data(), own_secret.size());
  sodium_memzero(x_secret.data(), x_secret.size());
  if (!ok) return std::nullopt;
  return key;
}

bool is_path_message(std::span<const uint8_t> d) {
  return d.size() >= sealed_overhead + 1 && d.size() <= max_datagram_size && d[0] == marker_byte;
}

std::optional<PathTag> path_message_tag(std::span<const uint8_t> d) {
  if (!is_path_message(d)) return std::nullopt;
  PathTag tag;
  std::memcpy(tag.data(), d.data() + 2, tag.size());
  return tag;
}

std::vector<uint8_t> seal_path_message(const PathKey& key, const PathTag& to, const PathMessage& message) {
  auto body = std::visit(BodyWriter{}, message);
  std::vector<uint8_t> plain(to.begin(), to.end());
  plain.insert(plain.end(), body.begin(), body.end());
  std::vector<uint8_t> out(clear_size + crypto_box_MACBYTES + plain.size());
  out[0] = marker_byte;
  out[1] = body[0];
  std::memcpy(out.data() + 2, to.data(), to.size());
  randombytes_buf(out.data() + nonce_at, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(out.data() + clear_size, plain.data(), plain.size(), out.data() + nonce_at,
                          key.shared.data());
  return out;
}

std::optional<PathMessage> open_path_message(const PathKey& key, std::span<const uint8_t> d) {
  if (!is_path_message(d)) return std::nullopt;
  std::array<uint8_t, max_datagram_size> plain;
  size_t sealed = d.size() - clear_size;
  if (crypto_box_open_easy_afternm(plain.data(), d.data() + clear_size, sealed, d.data() + nonce_at,
                                   key.shared.data()) != 0)
    return std::nullopt;
  size_t plain_len = sealed - crypto_box_MACBYTES;
  // The clear header must say what the sealed part says.
  if (std::memcmp(plain.data(), d.data() + 2, sizeof(PathTag)) != 0 || plain[sizeof(PathTag)] != d[1])
    return std::nullopt;
  return decode_path_body({plain.data() + sizeof(PathTag), plain_len - sizeof(PathTag)});
}

std::optional<PathMessage> decode_path_body(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  switch (static_cast<Kind>(b[0])) {
    case Kind::candidates: {
      constexpr size_t fixed = 1 + sizeof(PathTag) + 1;
      if (b.size() < fixed) return std::nullopt;
      size_t count = b[fixed - 1];
      if (count > max_path_candidates || b.size() != fixed + count * address_body_size) return std::nullopt;
      PathCandidates m;
      std::memcpy(m.tag.data(), b.data() + 1, m.tag.size());
      for (size_t i = 0; i < count; ++i) {
        auto address = get_address(b.data() + fixed + i * address_body_size);
        if (!address) return std::nullopt;
        m.addresses.push_back(*address);
      }
      return m;
    }
    case Kind::probe: {
      if (b.size() != probe_body_size) return std::nullopt;
      constexpr size_t padding = 1 + sizeof(PathTransaction) + sizeof(PathTag);
      if (std::any_of(b.begin() + padding, b.end(), [](uint8_t x) { return x != 0; })) return std::nullopt;
      PathProbe m;
      std::memcpy(m.transaction.data(), b.data() + 1, m.transaction.size());
      std::memcpy(m.reply_to.data(), b.data() + 1 + m.transaction.size(), m.reply_to.size());
      return m;
    }
    case Kind::answer: {
      if (b.size() != answer_body_size) return std::nullopt;
      auto seen = get_address(b.data() + 1 + sizeof(PathTransaction));
      if (!seen) return std::nullopt;
      PathAnswer m;
      std::memcpy(m.transaction.data(), b.data() + 1, m.transaction.size());
      m.seen_from = *seen;
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace tavro::net
