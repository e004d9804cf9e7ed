#pragma once

// A throw-away certificate authority and a server certificate it signed, for
// relays under test: names "localhost" and 127.0.0.1, valid for a day.

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::test {

struct TestCertificate {
  std::filesystem::path ca;    // the authority's certificate (PEM), the trust anchor
  std::filesystem::path cert;  // the server's certificate (PEM)
  std::filesystem::path key;   // the server's private key (PEM)
};

// Writes ca.pem, cert.pem and key.pem into `folder` (which must exist); the
// server certificate also names `more_names`. Throws std::runtime_error with
// GnuTLS's reason when a step fails.
TestCertificate make_test_certificate(const std::filesystem::path& folder,
                                      const std::vector<std::string>& more_names = {});

}  // namespace tavro::test
