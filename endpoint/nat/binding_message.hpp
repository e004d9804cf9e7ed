#pragma once

// The binding request and answer by which a device learns the address and
// port its packets come from as seen from outside its NAT: the STUN Binding
// method of RFC 5389, with only what that needs. STUN rather than a format of
// our own because its first two bits are zero and it carries a fixed magic
// cookie, so it shares the QUIC socket without ambiguity (RFC 9443), and its
// 96-bit random transaction id is what makes an answer believable: an answer
// counts only for an id we sent, from the address we sent it to.
//
// No answer is ever larger than its request, so a relay cannot be used to
// amplify traffic towards a forged source: a request carries a PADDING
// attribute (RFC 5780) that makes it as long as the largest answer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tavro::net {

using BindingTransaction = std::array<uint8_t, 12>;

// The size of every request we send: the largest answer (an IPv6 address).
inline constexpr size_t binding_request_size = 44;
// Datagrams longer than this are never taken for a binding request.
inline constexpr size_t max_binding_request_size = 548;

// Whether `datagram` is laid out as a STUN message (first two bits zero, the
// magic cookie in place) rather than a QUIC packet, whose fixed bit is set.
bool is_binding_message(std::span<const uint8_t> datagram);

std::vector<uint8_t> encode_binding_request(const BindingTransaction& transaction);
// The transaction id of a well-formed Binding request; none for anything
// else (another method, a bad length, broken attributes, too long).
std::optional<BindingTransaction> decode_binding_request(std::span<const uint8_t> datagram);

// The success answer telling the requester the address it was seen from.
std::vector<uint8_t> encode_binding_answer(const BindingTransaction& transaction,
                                           const asio::ip::udp::endpoint& seen_from);
// The address in a well-formed success answer to `transaction`; none for
// anything else.
std::optional<asio::ip::udp::endpoint> decode_binding_answer(std::span<const uint8_t> datagram,
                                                             const BindingTransaction& transaction);
// The transaction id of any well-formed success answer (to find what it
// answers); none for anything else.
std::optional<BindingTransaction> binding_answer_transaction(std::span<const uint8_t> datagram);

}  // namespace tavro::net
