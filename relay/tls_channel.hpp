#pragma once

// TLS 1.3 server sessions that do no I/O: ciphertext goes in through feed()
// and comes out of outgoing(), so asio owns the socket and GnuTLS never
// blocks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace tavro::relay {

// The certificate and key every session presents.
struct TlsCredentials {
  gnutls_certificate_credentials_st* certificate = nullptr;
  gnutls_priority_st* priority = nullptr;
  ~TlsCredentials();
};

// Fails with GnuTLS's reason when the files cannot be read or do not match.
std::expected<std::shared_ptr<TlsCredentials>, std::string> load_tls_credentials(const std::filesystem::path& cert,
                                                                                  const std::filesystem::path& key);
// The first DNS name among the subject alternative names of the first
// certificate in `cert`.
std::expected<std::string, std::string> first_dns_name(const std::filesystem::path& cert);

class TlsChannel {
 public:
  explicit TlsChannel(std::shared_ptr<TlsCredentials> credentials);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Ciphertext that came from the peer.
  void feed(std::span<const uint8_t> bytes);
  // Ciphertext waiting to go to the peer; the caller takes it.
  std::vector<uint8_t>& outgoing() { return out_; }

  // True once the handshake is complete, false while it needs more input;
  // fails with GnuTLS's reason.
  std::expected<bool, std::string> handshake();
  // Plaintext into `into`: the byte count, 0 when more input is needed.
  // Fails with "closed" after the peer's close_notify, else GnuTLS's reason.
  std::expected<size_t, std::string> read(std::span<uint8_t> into);
  // Encrypts all of `bytes` into outgoing().
  std::expected<void, std::string> write(std::span<const uint8_t> bytes);
  // Queues close_notify.
  void bye();

 private:
  static long pull(void* self, void* data, size_t size);
  static long push(void* self, const void* data, size_t size);

  std::shared_ptr<TlsCredentials> credentials_;
  gnutls_session_int* session_ = nullptr;
  std::vector<uint8_t> in_;
  size_t in_read_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace tavro::relay
