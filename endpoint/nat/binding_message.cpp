#include "endpoint/nat/binding_message.hpp"

#include <algorithm>
#include <cstring>

#include "endpoint/thread/big_endian.hpp"

namespace tavro::net {
namespace {

// RFC 5389 section 6 and 15.
constexpr uint16_t binding_request_type = 0x0001;
constexpr uint16_t binding_success_type = 0x0101;
constexpr uint32_t magic_cookie = 0x2112A442;
constexpr uint16_t xor_mapped_address_attribute = 0x0020;
constexpr uint16_t padding_attribute = 0x0026;  // RFC 5780 section 7.6
constexpr size_t stun_header_size = 20;
constexpr uint8_t stun_family_v4 = 0x01;
constexpr uint8_t stun_family_v6 = 0x02;

std::vector<uint8_t> header(uint16_t type, uint16_t attributes_length, const BindingTransaction& transaction) {
  std::vector<uint8_t> out;
  out.reserve(stun_header_size + attributes_length);
  put_be16(out, type);
  put_be16(out, attributes_length);
  put_be32(out, magic_cookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  return out;
}

// A message of `type` whose length field matches the datagram and whose
// attributes are well-formed TLVs, each padded to four bytes.
bool well_formed(std::span<const uint8_t> d, uint16_t type) {
  if (!is_binding_message(d) || get_be16(d.data()) != type) return false;
  size_t length = get_be16(d.data() + 2);
  if (length % 4 != 0 || stun_header_size + length != d.size()) return false;
  for (size_t at = stun_header_size; at < d.size();) {
    if (d.size() - at < 4) return false;
    size_t value = get_be16(d.data() + at + 2);
    size_t padded = (value + 3) / 4 * 4;
    if (d.size() - at - 4 < padded) return false;
    at += 4 + padded;
  }
  return true;
}

BindingTransaction transaction_of(std::span<const uint8_t> d) {
  BindingTransaction t;
  std::memcpy(t.data(), d.data() + 8, t.size());
  return t;
}

}  // namespace

bool is_binding_message(std::span<const uint8_t> d) {
  return d.size() >= stun_header_size && (d[0] & 0xC0) == 0 && get_be32(d.data() + 4) == magic_cookie;
}

std::vector<uint8_t> encode_binding_request(const BindingTransaction& transaction) {
  constexpr uint16_t padding = binding_request_size - stun_header_size - 4;
  auto out = header(binding_request_type, 4 + padding, transaction);
  put_be16(out, padding_attribute);
  put_be16(out, padding);
  out.resize(out.size() + padding, 0);
  return out;
}

std::optional<BindingTransaction> decode_binding_request(std::span<const uint8_t> d) {
  if (d.size() > max_binding_request_size || !well_formed(d, binding_request_type)) return std::nullopt;
  return transaction_of(d);
}

std::vector<uint8_t> encode_binding_answer(const BindingTransaction& transaction,
                                           const asio::ip::udp::endpoint& seen_from) {
  auto address = seen_from.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const bool v4 = address.is_v4();
  const uint16_t value = v4 ? 8 : 20;
  auto out = header(binding_success_type, 4 + value, transaction);
  put_be16(out, xor_mapped_address_attribute);
  put_be16(out, value);
  out.push_back(0);
  out.push_back(v4 ? stun_family_v4 : stun_family_v6);
  put_be16(out, static_cast<uint16_t>(seen_from.port() ^ (magic_cookie >> 16)));
  // The address is XORed with the cookie and, for IPv6, the transaction id
  // (bytes 4..19 of the header), so middleboxes that rewrite addresses they
  // find in payloads leave it alone.
  if (v4) {
    put_be32(out, address.to_v4().to_uint() ^ magic_cookie);
  } else {
    auto bytes = address.to_v6().to_bytes();
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes[i] ^ out[4 + i]);
  }
  return out;
}

std::optional<BindingTransaction> binding_answer_transaction(std::span<const uint8_t> d) {
  if (!well_formed(d, binding_success_type)) return std::nullopt;
  return transaction_of(d);
}

std::optional<asio::ip::udp::endpoint> decode_binding_answer(std::span<const uint8_t> d,
                                                             const BindingTransaction& transaction) {
  auto id = binding_answer_transaction(d);
  if (!id || *id != transaction) return std::nullopt;
  for (size_t at = stun_header_size; at < d.size();) {
    uint16_t type = get_be16(d.data() + at);
    size_t length = get_be16(d.data() + at + 2);
    const uint8_t* v = d.data() + at + 4;
    at += 4 + (length + 3) / 4 * 4;
    if (type != xor_mapped_address_attribute) continue;
    if (length < 4 || v[0] != 0) return std::nullopt;
    auto port = static_cast<uint16_t>(get_be16(v + 2) ^ (magic_cookie >> 16));
    if (v[1] == stun_family_v4 && length == 8)
      return asio::ip::udp::endpoint(asio::ip::address_v4(get_be32(v + 4) ^ magic_cookie), port);
    if (v[1] == stun_family_v6 && length == 20) {
      asio::ip::address_v6::bytes_type bytes;
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = v[4 + i] ^ d[4 + i];
      return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavro::net
