// Device TLS: the client configuration of a connection to a phone service,
// the check of the phone's certificate, and the TLS stream over a `ReadWrite`.
//
// A lockdown session (and every service that asks for it) runs inside TLS
// authenticated by the pairing record: we present HostCertificate with
// HostPrivateKey, and the phone presents DeviceCertificate, which pairing
// issued under RootCertificate. OpenSSL does the handshake over memory BIOs,
// because the byte stream is any `ReadWrite`.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/pairing_file/pairing_file.hpp"
#include "corvex/core/read_write.hpp"

namespace corvex::sni {

// Initialises the TLS library's default provider for the process unless that
// was done already. Never fails; safe to call from several tasks at once (a
// caller that loses the race logs an ERROR on `corvex` and goes on).
void ensure_default_crypto_provider();


// The server name a device connection offers; it is never compared with the
// phone's certificate.
inline constexpr std::string_view kServerName = "Device";

// The certificate check of device connections: the phone's certificate is
// accepted when it equals the pairing record's DeviceCertificate byte for
// byte, or when it chains to RootCertificate. Host names and validity periods
// are never checked: a pairing record keeps working after its certificates
// expire, and the phone's certificate names no host.
class NoServerNameVerification {
 public:
  // `root_der` is the only trust anchor; fails with the library's description
  // when it is no certificate or the verifier cannot be built.
  [[nodiscard]] static std::expected<NoServerNameVerification, std::string> create(platform::ByteSpan root_der,
                                                                                   platform::Bytes device_certificate);

  // Checks an end-entity certificate (DER) with its intermediates (DER).
  // Returns the library's certificate error text on rejection.
  [[nodiscard]] std::expected<void, std::string> verify_server_cert(
      platform::ByteSpan end_entity, std::span<const platform::ByteSpan> intermediates) const;

  // Names the type and its `inner` verifier; never shows certificate bytes.
  [[nodiscard]] std::string debug() const;

  struct Inner;

 private:
  explicit NoServerNameVerification(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  friend struct ConfigAccess;
  std::shared_ptr<const Inner> inner_;
};

// The TLS client configuration of one device connection: TLS 1.3 and 1.2
// only, the library's default suites and groups, RootCertificate as the one
// trust anchor, HostCertificate with HostPrivateKey as the client identity,
// `NoServerNameVerification` as the certificate check. Immutable once built;
// cheap to copy (shared), safe to use from several threads.
class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the configuration from a pairing record. Fails with `Tls` (root not
// usable as a trust anchor; certificate and key rejected by the library),
// `PemParseFailed` (HostPrivateKey holds malformed PEM, or no PKCS#1, PKCS#8
// or SEC1 key) or `TlsBuilderFailed` (the certificate verifier cannot be
// built).
[[nodiscard]] std::expected<ClientConfig, core::CorvexError> create_client_config(const pairing_file::PairingFile& pairing_file);

// Runs a TLS client handshake over `stream` offering `server_name`. On success
// the returned stream carries every later byte inside TLS; on failure the
// stream has been dropped and the error says why: `UnexpectedEof` "tls
// handshake eof" when the peer closed, `InvalidData` with the library's text
// for a protocol or certificate failure. Runs on the calling task.
[[nodiscard]] asio::awaitable<core::IoResult<core::BoxedReadWrite>> handshake(ClientConfig config, std::string server_name,
                                                                  core::BoxedReadWrite stream);

}  // namespace corvex::sni
