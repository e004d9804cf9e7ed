#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "endpoint/error.hpp"
#include "endpoint/node_address.hpp"

namespace tavro::net {

// The endpoint's TLS credentials, built once at bind time: a self-signed
// X.509 certificate over the Ed25519 key (signing one per connection would
// cost ~0.5 ms per handshake), and a credential without any key, used only by
// the test hook that makes a client present none.
struct TlsIdentity {
  NodeId public_key{};
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_credentials_t keyless_credentials = nullptr;

  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();
};

// Fails with io_error when GnuTLS refuses the key or the certificate.
NetResult<std::unique_ptr<TlsIdentity>> make_tls_identity(const std::array<uint8_t, 32>& secret_seed);

// Per-session state reached from the certificate check. `ref` comes first so
// the pointer ngtcp2's crypto helper keeps can be turned back into this.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  std::optional<NodeId> expected_peer;  // client side: the id it dialled
  std::optional<NodeId> verified_peer;  // set once the peer's key checked out
  std::string failure;                  // why the check refused the peer
};

// A GnuTLS session configured for QUIC: TLS 1.3 only, Ed25519 signatures
// only, ALPN mandatory. The server requires a client key. `link` must outlive
// the session.
NetResult<gnutls_session_t> make_client_session(const TlsIdentity& identity, bool present_key,
                                                const std::string& alpn, TlsLink& link);
NetResult<gnutls_session_t> make_server_session(const TlsIdentity& identity,
                                                const std::vector<std::string>& alpns, TlsLink& link);

std::string selected_alpn(gnutls_session_t session);

}  // namespace tavro::net
