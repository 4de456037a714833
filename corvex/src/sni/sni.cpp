#include "corvex/sni/sni.hpp"

#include <atomic>

#include <openssl/crypto.h>

#include "corvex/pairing_file/pem.hpp"
#include "openssl_util.hpp"
#include "platform/log/log.hpp"
#include "tls_internal.hpp"

namespace corvex::sni {

using namespace detail;

void ensure_default_crypto_provider() {
  static std::atomic<bool> installed{false};
  if (installed.load(std::memory_order_acquire)) return;
  const char* backend = OpenSSL_version(OPENSSL_VERSION);
  TOV_DEBUG("corvex", "installing default crypto provider", {"backend", backend});
  // Loads the default provider, ciphers, digests and error strings; OpenSSL
  // makes this idempotent and thread-safe itself.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    TOV_ERROR("corvex", "Failed to set crypto provider", {"provider", backend});
  }
}


struct NoServerNameVerification::Inner {
  Owned<X509_STORE> store;  // RootCertificate only, validity periods not checked
  platform::Bytes device_certificate;
};

namespace {

std::expected<void, std::string> verify_chain(const NoServerNameVerification::Inner& inner, X509* leaf,
                                              STACK_OF(X509) * intermediates) {
  if (to_der(leaf) == inner.device_certificate) return {};
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), inner.store.get(), leaf, intermediates) != 1) {
    return std::unexpected(take_errors("certificate verifier could not start"));
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return std::unexpected(std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
}

// OpenSSL calls this in place of its own chain check.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* inner = static_cast<const NoServerNameVerification::Inner*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  auto result = verify_chain(*inner, leaf, X509_STORE_CTX_get0_untrusted(ctx));
  if (result) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
  TOV_DEBUG("corvex", "device certificate rejected", {"reason", result.error()});
  return 0;
}

// Pairing records made by older hosts sign their certificates with SHA-1,
// which the system-wide security level refuses even for our own client
// certificate. The digest of a certificate's signature is the only check we
// relax: the phone's chain is checked by NoServerNameVerification, and every
// handshake parameter keeps the library's default rules.
int security_callback(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  if ((op & ~SSL_SECOP_PEER) == SSL_SECOP_CA_MD) return 1;
  auto* fallback = reinterpret_cast<decltype(&security_callback)>(ex);
  return fallback(s, ctx, op, bits, nid, other, ex);
}

bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

Owned<EVP_PKEY> decode_key(const pairing_file::pem::Section& section) {
  const auto* p = reinterpret_cast<const unsigned char*>(section.der.data());
  auto n = static_cast<long>(section.der.size());
  EVP_PKEY* key = nullptr;
  if (section.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else if (section.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, n);
  }
  return Owned<EVP_PKEY>(key);
}

}  // namespace

std::expected<NoServerNameVerification, std::string> NoServerNameVerification::create(
    platform::ByteSpan root_der, platform::Bytes device_certificate) {
  auto root = parse_der_certificate(root_der);
  if (!root) return std::unexpected(take_errors("root certificate is not a DER certificate"));
  Owned<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), root.get()) != 1) {
    return std::unexpected(take_errors("trust store could not be built"));
  }
  // Pairing certificates outlive their validity periods; the chain check
  // ignores time entirely.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
  auto inner = std::make_shared<Inner>(Inner{std::move(store), std::move(device_certificate)});
  return NoServerNameVerification(std::move(inner));
}

std::expected<void, std::string> NoServerNameVerification::verify_server_cert(
    platform::ByteSpan end_entity, std::span<const platform::ByteSpan> intermediates) const {
  auto leaf = parse_der_certificate(end_entity);
  if (!leaf) return std::unexpected(std::string("end-entity certificate is not a DER certificate"));
  Owned<STACK_OF(X509)> chain(sk_X509_new_null());
  for (auto der : intermediates) {
    auto x = parse_der_certificate(der);
    if (!x) return std::unexpected(std::string("intermediate certificate is not a DER certificate"));
    sk_X509_push(chain.get(), x.release());
  }
  return verify_chain(*inner_, leaf.get(), chain.get());
}

std::string NoServerNameVerification::debug() const {
  return "NoServerNameVerification { inner: WebPkiServerVerifier { roots: 1, time_checked: false } }";
}

struct ConfigAccess {
  static const std::shared_ptr<const NoServerNameVerification::Inner>& inner(const NoServerNameVerification& v) {
    return v.inner_;
  }
};

std::expected<ClientConfig, core::CorvexError> create_client_config(const pairing_file::PairingFile& pairing_file) {
  ERR_clear_error();
  // 1. The one trust anchor.
  auto root = parse_der_certificate(pairing_file.root_certificate());
  if (!root) return std::unexpected(core::CorvexError::tls(take_errors("root certificate is not a DER certificate")));

  // 2. The client key: the first key section of HostPrivateKey.
  auto section = pairing_file::pem::find_first(pairing_file.host_private_key(), is_key_label);
  if (!section) return std::unexpected(core::CorvexError::pem_parse_failed(section.error()));
  if (!*section) return std::unexpected(core::CorvexError::pem_parse_failed("no items found"));

  // 3. TLS 1.3 and 1.2 only.
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(core::CorvexError::tls(take_errors("cannot create TLS context")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The stream over memory BIOs has no way to answer a renegotiation.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  auto* fallback = SSL_CTX_get_security_callback(ctx.get());
  SSL_CTX_set_security_callback(ctx.get(), security_callback);
  SSL_CTX_set0_security_ex_data(ctx.get(), reinterpret_cast<void*>(fallback));

  // 4. Client authentication: HostCertificate alone, with the key.
  auto key = decode_key(**section);
  auto host = parse_der_certificate(pairing_file.host_certificate());
  if (!key) return std::unexpected(core::CorvexError::tls(take_errors("private key is not usable")));
  if (!host) return std::unexpected(core::CorvexError::tls(take_errors("host certificate is not a DER certificate")));
  if (SSL_CTX_use_certificate(ctx.get(), host.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(core::CorvexError::tls(take_errors("certificate and key rejected")));
  }

  // 5. The standard chain verifier over the same anchor.
  auto verifier = NoServerNameVerification::create(pairing_file.root_certificate(), pairing_file.device_certificate());
  if (!verifier) return std::unexpected(core::CorvexError::tls_builder_failed(verifier.error()));

  // 6. Install it in place of the library's own check.
  auto impl = std::make_shared<ClientConfig::Impl>();
  impl->verifier = ConfigAccess::inner(*verifier);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_callback,
                                   const_cast<NoServerNameVerification::Inner*>(impl->verifier.get()));
  impl->ctx = std::move(ctx);
  return ClientConfig(std::move(impl));
}

}  // namespace corvex::sni
