#include "endpoint/thread/tls_identity.hpp"

#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace tavro::net {
namespace {

constexpr const char* quic_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-SIGN-ALL:+SIGN-EDDSA-ED25519";

std::unexpected<NetError> tls_fail(const char* what, int rv) {
  return net_fail(NetErrorKind::io_error, std::string(what) + ": " + gnutls_strerror(rv));
}

// Accepts any Ed25519 key on the server (the application decides who may do
// what), and on the client only the key it dialled. Chain and dates are not
// checked: CertificateVerify already proves possession of the key, and the
// key is the identity.
int check_peer_key(gnutls_session_t session) {
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    link->failure = "peer presented no key";
    return -1;
  }
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    link->failure = "peer presented an unsupported certificate type";
    return -1;
  }
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  int result = -1;
  if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_init(&key) == 0 && gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, &y, 0) == 0 && curve == GNUTLS_ECC_CURVE_ED25519 &&
      x.size == 32) {
    NodeId id{};
    std::copy(x.data, x.data + 32, id.begin());
    if (link->expected_peer && sodium_memcmp(link->expected_peer->data(), id.data(), 32) != 0) {
      link->failure = "peer's key is not the id that was dialled (it is " + to_hex(id) + ")";
    } else {
      link->verified_peer = id;
      result = 0;
    }
  } else {
    link->failure = "peer's certificate does not carry an Ed25519 key";
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (key) gnutls_pubkey_deinit(key);
  if (crt) gnutls_x509_crt_deinit(crt);
  return result;
}

NetResult<void> add_certificate(gnutls_certificate_credentials_t cred, const std::array<uint8_t, 32>& seed,
                                const NodeId& public_key) {
  // The secret half is expanded from the seed by GnuTLS itself.
  gnutls_datum_t x{const_cast<uint8_t*>(public_key.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
    if (priv) gnutls_privkey_deinit(priv);
  };
  int rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv == 0) rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
  uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  time_t now = time(nullptr);
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 20L * 365 * 24 * 3600);
  std::string dn = "CN=" + to_hex(public_key);
  if (rv == 0) rv = gnutls_x509_crt_set_dn(crt, dn.c_str(), nullptr);
  if (rv == 0) rv = gnutls_x509_crt_set_pubkey(crt, pub);
  if (rv == 0) rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv == 0) rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  if (rv == 0) rv = gnutls_pcert_import_x509(pcert, crt, 0);
  // From here GnuTLS owns the certificate and the key.
  if (rv == 0) rv = gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv);
  if (rv == 0) {
    priv = nullptr;
    gnutls_free(pcert);  // the array only; its contents now belong to `cred`
  } else {
    gnutls_free(pcert);
  }
  cleanup();
  if (rv != 0) return tls_fail("cannot build the TLS certificate", rv);
  return {};
}

NetResult<void> common_setup(gnutls_session_t session, gnutls_certificate_credentials_t cred, TlsLink& link,
                             const std::vector<std::string>& alpns, unsigned alpn_flags) {
  int rv = gnutls_priority_set_direct(session, quic_priority, nullptr);
  if (rv == 0) rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  std::vector<gnutls_datum_t> protocols;
  protocols.reserve(alpns.size());
  for (const auto& a : alpns)
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                         static_cast<unsigned>(a.size())});
  if (rv == 0)
    rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                   alpn_flags);
  if (rv != 0) return tls_fail("cannot configure the TLS session", rv);
  gnutls_session_set_ptr(session, &link.ref);
  return {};
}

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
  if (keyless_credentials) gnutls_certificate_free_credentials(keyless_credentials);
}

NetResult<std::unique_ptr<TlsIdentity>> make_tls_identity(const std::array<uint8_t, 32>& secret_seed) {
  if (sodium_init() < 0) return net_fail(NetErrorKind::io_error, "cannot initialise libsodium");
  auto identity = std::make_unique<TlsIdentity>();
  std::array<uint8_t, 64> expanded{};
  crypto_sign_seed_keypair(identity->public_key.data(), expanded.data(), secret_seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  int rv = gnutls_certificate_allocate_credentials(&identity->credentials);
  if (rv != 0) return tls_fail("cannot allocate TLS credentials", rv);
  rv = gnutls_certificate_allocate_credentials(&identity->keyless_credentials);
  if (rv != 0) return tls_fail("cannot allocate TLS credentials", rv);
  if (auto added = add_certificate(identity->credentials, secret_seed, identity->public_key); !added)
    return std::unexpected(added.error());
  gnutls_certificate_set_verify_function(identity->credentials, check_peer_key);
  gnutls_certificate_set_verify_function(identity->keyless_credentials, check_peer_key);
  return identity;
}

NetResult<gnutls_session_t> make_client_session(const TlsIdentity& identity, bool present_key,
                                                const std::string& alpn, TlsLink& link) {
  gnutls_session_t session = nullptr;
  int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_fail("cannot create a TLS session", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    gnutls_deinit(session);
    return net_fail(NetErrorKind::io_error, "cannot prepare the TLS session for QUIC");
  }
  auto cred = present_key ? identity.credentials : identity.keyless_credentials;
  if (auto ok = common_setup(session, cred, link, {alpn}, GNUTLS_ALPN_MANDATORY); !ok) {
    gnutls_deinit(session);
    return std::unexpected(ok.error());
  }
  return session;
}

NetResult<gnutls_session_t> make_server_session(const TlsIdentity& identity,
                                                const std::vector<std::string>& alpns, TlsLink& link) {
  gnutls_session_t session = nullptr;
  int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_fail("cannot create a TLS session", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) {
    gnutls_deinit(session);
    return net_fail(NetErrorKind::io_error, "cannot prepare the TLS session for QUIC");
  }
  if (auto ok = common_setup(session, identity.credentials, link, alpns,
                             GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      !ok) {
    gnutls_deinit(session);
    return std::unexpected(ok.error());
  }
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace tavro::net
