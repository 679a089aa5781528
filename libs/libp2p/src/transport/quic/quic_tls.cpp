// The TLS glue of the QUIC transport: GnuTLS sessions set up for QUIC v1 (TLS 1.3 only, no
// middlebox compatibility mode), the endpoint's certificate made from its identity key, and the
// check of the peer's libp2p certificate, whose verdict is kept on the connection for its close.
// A peer that presents anything but exactly one valid libp2p certificate fails the handshake.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "quic_internal.hpp"

namespace libp2p::quic {

namespace {

// TLS 1.3 only, the QUIC cipher suites, no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// GnuTLS asks this once the peer's certificate arrived: our check of the libp2p certificate.
int ConnectionCallbacks::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& im = *static_cast<QuicConnection::Impl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) {
    im.handshake_error = Error{Errc::HandshakeFailed, "the peer must present exactly one certificate"};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto v = tls::verify_certificate(BytesView(certs[0].data, certs[0].size), im.expected);
  if (!v) {
    im.handshake_error = v.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  im.verified = std::move(*v);
  return 0;
}

Result<void> ConnectionOps::setup_tls_locked(EndpointState& ep, QuicConnection::Impl& im, bool client) {
  if (gnutls_init(&im.tls, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return fail(Errc::Io, "TLS session");
  if (gnutls_priority_set_direct(im.tls, kPriority, nullptr) != 0) return fail(Errc::Io, "TLS priorities");
  int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(im.tls) : ngtcp2_crypto_gnutls_configure_server_session(im.tls);
  if (rv != 0) return fail(Errc::Io, "TLS session for QUIC");
  if (gnutls_credentials_set(im.tls, GNUTLS_CRD_CERTIFICATE, ep.cred) != 0) return fail(Errc::Io, "TLS credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn)), static_cast<unsigned>(std::strlen(tls::kAlpn))};
  if (gnutls_alpn_set_protocols(im.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail(Errc::Io, "ALPN");
  if (!client) gnutls_certificate_server_set_request(im.tls, GNUTLS_CERT_REQUIRE);
  im.ref.get_conn = ConnectionCallbacks::get_conn;
  im.ref.user_data = &im;
  gnutls_session_set_ptr(im.tls, &im.ref);
  ngtcp2_conn_set_tls_native_handle(im.conn, im.tls);
  return {};
}

Result<void> load_credentials(EndpointState& st, const Ed25519KeyPair& identity) {
  auto cert = tls::make_certificate(identity);
  if (!cert) return libp2p::unexpected(cert.error());
  if (gnutls_certificate_allocate_credentials(&st.cred) != 0) return fail(Errc::Io, "TLS credentials");
  gnutls_datum_t cd{cert->certificate_der.data(), static_cast<unsigned>(cert->certificate_der.size())};
  gnutls_datum_t kd{cert->private_key_der.data(), static_cast<unsigned>(cert->private_key_der.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(st.cred, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr, 0);
  sodium_memzero(cert->private_key_der.data(), cert->private_key_der.size());
  if (rv < 0) return fail(Errc::Io, std::string("TLS certificate: ") + gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(st.cred, ConnectionCallbacks::verify_peer);
  return {};
}

EndpointState::~EndpointState() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

}  // namespace libp2p::quic
