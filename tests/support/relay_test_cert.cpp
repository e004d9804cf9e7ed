#include "tests/support/relay_test_cert.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace tavro::test {
namespace {

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&key), "privkey init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate key");
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { check(gnutls_x509_crt_init(&crt), "crt init"); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
};

void fill_common(Cert& cert, Key& key, const char* dn, unsigned char serial) {
  const char* error = nullptr;
  check(gnutls_x509_crt_set_version(cert.crt, 3), "set version");
  check(gnutls_x509_crt_set_key(cert.crt, key.key), "set key");
  check(gnutls_x509_crt_set_dn(cert.crt, dn, &error), "set dn");
  std::array<unsigned char, 8> serial_bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, serial};
  check(gnutls_x509_crt_set_serial(cert.crt, serial_bytes.data(), serial_bytes.size()), "set serial");
  auto now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(cert.crt, now - 3600), "set activation");
  check(gnutls_x509_crt_set_expiration_time(cert.crt, now + 24 * 3600), "set expiration");
  std::array<unsigned char, 64> id{};
  size_t id_size = id.size();
  check(gnutls_x509_privkey_get_key_id(key.key, GNUTLS_KEYID_USE_SHA1, id.data(), &id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(cert.crt, id.data(), id_size), "set subject key id");
}

std::string pem_of(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string pem_of(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& folder, const std::vector<std::string>& more_names) {
  Key ca_key;
  Cert ca;
  fill_common(ca, ca_key, "CN=Tavro test authority", 1);
  check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "set ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "set ca usage");
  check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "self-sign authority");

  Key server_key;
  Cert server;
  fill_common(server, server_key, "CN=localhost", 2);
  check(gnutls_x509_crt_set_basic_constraints(server.crt, 0, -1), "set server constraints");
  check(gnutls_x509_crt_set_key_usage(server.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "set server usage");
  check(gnutls_x509_crt_set_key_purpose_oid(server.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "set server purpose");
  const char* dns = "localhost";
  check(gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_DNSNAME, dns, 9, GNUTLS_FSAN_APPEND), "set dns");
  for (const auto& name : more_names)
    check(gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "set more dns");
  const unsigned char ip[4] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND), "set ip");
  std::array<unsigned char, 64> ca_id{};
  size_t ca_id_size = ca_id.size();
  check(gnutls_x509_crt_get_subject_key_id(ca.crt, ca_id.data(), &ca_id_size, nullptr), "authority key id");
  check(gnutls_x509_crt_set_authority_key_id(server.crt, ca_id.data(), ca_id_size), "set authority key id");
  check(gnutls_x509_crt_sign2(server.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "sign server");

  TestCertificate out{folder / "ca.pem", folder / "cert.pem", folder / "key.pem"};
  write(out.ca, pem_of(ca.crt));
  write(out.cert, pem_of(server.crt));
  write(out.key, pem_of(server_key.key));
  std::filesystem::permissions(out.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return out;
}

}  // namespace tavro::test
