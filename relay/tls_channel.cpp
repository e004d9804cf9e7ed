#include "relay/tls_channel.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavro::relay {
namespace {

// TLS 1.3 only: clients are our own endpoints, and proxies in front
// terminate TLS themselves. Key exchange only over X25519 and P-256, the
// cheap groups: a client that offers only a slow one (P-521, FFDHE) would
// make each handshake cost the relay many times what it costs the client.
constexpr const char* tls13_only = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

std::string tls_error(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

}  // namespace

// Either handle may be unset when loading stopped halfway, hence the checks.
TlsCredentials::~TlsCredentials() {
  if (certificate) gnutls_certificate_free_credentials(certificate);
  if (priority) gnutls_priority_deinit(priority);
}

std::expected<std::shared_ptr<TlsCredentials>, std::string> load_tls_credentials(const std::filesystem::path& cert,
                                                                                  const std::filesystem::path& key) {
  auto creds = std::make_shared<TlsCredentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&creds->certificate); rv < 0) {
    return std::unexpected(tls_error("cannot allocate credentials", rv));
  }
  int rv = gnutls_certificate_set_x509_key_file(creds->certificate, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) {
    return std::unexpected(tls_error(("cannot load " + cert.string() + " with " + key.string()).c_str(), rv));
  }
  if (rv = gnutls_priority_init(&creds->priority, tls13_only, nullptr); rv < 0) {
    return std::unexpected(tls_error("cannot set TLS priorities", rv));
  }
  return creds;
}

std::expected<std::string, std::string> first_dns_name(const std::filesystem::path& cert) {
  std::ifstream in(cert, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + cert.string());
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::unexpected("cannot read certificate");
  // The outcome is kept in a variable so that success and failure both pass the deinit at the end.
  std::expected<std::string, std::string> result = std::unexpected(cert.string() + " names no DNS host; give --name");
  if (int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM); rv < 0) {
    result = std::unexpected(tls_error(("cannot read " + cert.string()).c_str(), rv));
  } else {
    for (unsigned i = 0;; ++i) {
      char name[256];
      size_t size = sizeof(name);
      // Entries that are not DNS names are passed over: for an IP address followed by a.example
      // and b.example, index 1 gives a.example. A negative type, as after the last entry, ends the
      // search.
      int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
      if (type < 0) break;
      if (type == GNUTLS_SAN_DNSNAME) {
        result = std::string(name, size);
        break;
      }
    }
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

TlsChannel::TlsChannel(std::shared_ptr<TlsCredentials> credentials) : credentials_(std::move(credentials)) {
  gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  gnutls_priority_set(session_, credentials_->priority);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->certificate);
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  // GnuTLS keeps this pointer and hands it to pull and push, so the object must stay at one
  // address while the session lives.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, reinterpret_cast<gnutls_pull_func>(&TlsChannel::pull));
  gnutls_transport_set_push_function(session_, reinterpret_cast<gnutls_push_func>(&TlsChannel::push));
}

TlsChannel::~TlsChannel() { gnutls_deinit(session_); }

long TlsChannel::pull(void* self, void* data, size_t size) {
  auto* channel = static_cast<TlsChannel*>(self);
  size_t available = channel->in_.size() - channel->in_read_;
  if (available == 0) {
    gnutls_transport_set_errno(channel->session_, EAGAIN);
    return -1;
  }
  size_t n = std::min(size, available);
  std::memcpy(data, channel->in_.data() + channel->in_read_, n);
  channel->in_read_ += n;
  if (channel->in_read_ == channel->in_.size()) {
    // Released, not kept: an idle connection holds no read buffer.
    std::vector<uint8_t>().swap(channel->in_);
    channel->in_read_ = 0;
  }
  return static_cast<long>(n);
}

long TlsChannel::push(void* self, const void* data, size_t size) {
  auto* channel = static_cast<TlsChannel*>(self);
  const auto* bytes = static_cast<const uint8_t*>(data);
  channel->out_.insert(channel->out_.end(), bytes, bytes + size);
  return static_cast<long>(size);
}

void TlsChannel::feed(std::span<const uint8_t> bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

std::expected<bool, std::string> TlsChannel::handshake() {
  int rv = gnutls_handshake(session_);
  if (rv == GNUTLS_E_SUCCESS) return true;
  // Not finished: the owner sends what is in out_, feeds the peer's reply and calls again.
  if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rv)) return false;
  return std::unexpected(tls_error("TLS handshake failed", rv));
}

std::expected<size_t, std::string> TlsChannel::read(std::span<uint8_t> into) {
  for (;;) {
    auto rv = gnutls_record_recv(session_, into.data(), into.size());
    if (rv > 0) return static_cast<size_t>(rv);
    if (rv == 0) return std::unexpected("closed");
    // Zero means no data yet, while a close by the peer is the error "closed". One call gives data
    // from one record at most, so the owner reads until 0 before it waits for the network.
    if (rv == GNUTLS_E_AGAIN) return 0;
    if (rv == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(rv))) continue;
    return std::unexpected(tls_error("TLS read failed", static_cast<int>(rv)));
  }
}

std::expected<void, std::string> TlsChannel::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto rv = gnutls_record_send(session_, bytes.data(), bytes.size());
    // One send takes at most one record: at the usual limit, 40000 bytes go as 16384, 16384 and
    // 7232.
    if (rv > 0) {
      bytes = bytes.subspan(static_cast<size_t>(rv));
      continue;
    }
    // The retry repeats the same bytes, as GnuTLS requires, and has no socket to wait for because
    // push accepts everything.
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
    return std::unexpected(tls_error("TLS write failed", static_cast<int>(rv)));
  }
  return {};
}

// Sends close_notify without waiting for the peer's. The alert lands in out_ and still has to be
// written to the socket.
void TlsChannel::bye() { gnutls_bye(session_, GNUTLS_SHUT_WR); }

}  // namespace tavro::relay
