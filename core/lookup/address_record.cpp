#include "core/lookup/address_record.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "core/base/wire.hpp"

namespace tavro {
namespace {

constexpr std::string_view signing_context = "tavro-address-record/1";

std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> message(signing_context.begin(), signing_context.end());
  message.push_back(0);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::vector<std::uint8_t> encode_body(const AddressRecord& record) {
  WireWriter w;
  write_node_address(w, record.addr);
  w.u64(record.seq);
  w.u64(record.time);
  return std::move(w.out);
}

struct Parsed {
  AddressRecord record;
  std::span<const std::uint8_t> body;
  std::span<const std::uint8_t> signature;
};

Result<Parsed> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_record_size) return fail("address record over 1000 bytes");
  if (bytes.size() < record_signature_size) return fail("address record too short");
  auto body = bytes.first(bytes.size() - record_signature_size);
  WireReader r{body};
  auto addr = read_node_address(r);
  if (!addr) return fail("malformed address record", addr.error());
  auto seq = r.u64();
  if (!seq) return fail("malformed address record", seq.error());
  auto time = r.u64();
  if (!time) return fail("malformed address record", time.error());
  if (r.remaining() != 0) return fail("malformed address record: bytes after the signing time");
  return Parsed{AddressRecord{std::move(*addr), *seq, *time}, body, bytes.last(record_signature_size)};
}

}  // namespace

Result<std::vector<std::uint8_t>> sign_record(const AddressRecord& record, std::span<const std::uint8_t, 32> seed) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  auto out = encode_body(record);
  if (!std::ranges::equal(public_key, record.addr.id.bytes)) {
    sodium_memzero(secret.data(), secret.size());
    return fail("the device key does not match the record's id");
  }
  if (out.size() + record_signature_size > max_record_size) {
    sodium_memzero(secret.data(), secret.size());
    return fail("address record over 1000 bytes");
  }
  auto message = signed_message(out);
  std::array<std::uint8_t, record_signature_size> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Result<AddressRecord> decode_record(std::span<const std::uint8_t> bytes) {
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->record);
}

Result<AddressRecord> verify_record(std::span<const std::uint8_t> bytes, const PeerId& expected, std::uint64_t now) {
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->record.addr.id != expected) return fail("address record of another device");
  if (sodium_init() < 0) return fail("libsodium could not start");
  auto message = signed_message(parsed->body);
  if (crypto_sign_verify_detached(parsed->signature.data(), message.data(), message.size(), expected.bytes.data()) !=
      0)
    return fail("address record with a bad signature");
  const auto time = parsed->record.time;
  if (time > now && time - now > static_cast<std::uint64_t>(record_clock_skew.count()))
    return fail("address record signed in the future");
  if (now > time && now - time > static_cast<std::uint64_t>(record_lifetime.count()))
    return fail("stale address record");
  return std::move(parsed->record);
}

}  // namespace tavro
