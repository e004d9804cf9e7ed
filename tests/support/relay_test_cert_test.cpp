// The test certificate helper makes a chain that a client trusting only the
// test authority accepts for "localhost" and 127.0.0.1, and for nothing else.

#include <gtest/gtest.h>
#include <gnutls/x509.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/relay_test_cert.hpp"

namespace tavro::test {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

gnutls_x509_crt_t load(const std::filesystem::path& path) {
  auto pem = slurp(path);
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
  gnutls_x509_crt_t crt = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM), 0);
  return crt;
}

TEST(RelayTestCertificate, ChainsToItsAuthorityForLocalhostOnly) {
  TempDir dir;
  auto made = make_test_certificate(dir.path);
  EXPECT_TRUE(std::filesystem::exists(made.key));
  auto ca = load(made.ca);
  auto cert = load(made.cert);
  unsigned status = 1;
  ASSERT_EQ(gnutls_x509_crt_verify(cert, &ca, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_NE(gnutls_x509_crt_check_hostname(cert, "localhost"), 0u);
  EXPECT_NE(gnutls_x509_crt_check_ip(cert, reinterpret_cast<const unsigned char*>("\x7f\x00\x00\x01"), 4, 0), 0u);
  EXPECT_EQ(gnutls_x509_crt_check_hostname(cert, "relay.example.com"), 0u);
  gnutls_x509_crt_deinit(cert);
  gnutls_x509_crt_deinit(ca);
}

}  // namespace
}  // namespace tavro::test
