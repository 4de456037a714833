// A phone's pairing record, as the multiplexer hands it out.
//
// The record holds the certificates and private keys with which the computer
// proves itself to the phone's lockdown service, the host identity sent when a
// lockdown session starts and the escrow bag sent with service requests. It is
// made only by `PairingFile::from_bytes`, owns all its bytes and is read-only
// afterwards; a value can be shared between threads.
//
// Never log any field of it: use `platform::log::len` where a size is useful.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "corvex/core/errors.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::pairing_file {

class PairingFile {
 public:
  // Parses the property-list bytes of "PairRecordData" (binary, XML or
  // OpenStep text). Certificates stored without PEM armour are repaired
  // (`ensure_pem_headers`), and all three are kept as DER. Fails with
  // `UnexpectedResponse` ("failed to parse raw pairing file from bytes" for a
  // record that does not read, "failed to convert raw pairing file into
  // pairing file" for a certificate that does not decode), after one WARN on
  // `corvex::pairing_file` that never shows a value of the record.
  [[nodiscard]] static std::expected<PairingFile, core::CorvexError> from_bytes(platform::ByteSpan bytes);

  // The phone's certificate, DER.
  [[nodiscard]] const platform::Bytes& device_certificate() const { return device_certificate_; }
  // The host's private key exactly as stored (PEM text).
  [[nodiscard]] const platform::Bytes& host_private_key() const { return host_private_key_; }
  // The host's certificate, DER.
  [[nodiscard]] const platform::Bytes& host_certificate() const { return host_certificate_; }
  // The root private key exactly as stored.
  [[nodiscard]] const platform::Bytes& root_private_key() const { return root_private_key_; }
  // The root certificate, DER.
  [[nodiscard]] const platform::Bytes& root_certificate() const { return root_certificate_; }
  [[nodiscard]] const std::string& system_buid() const { return system_buid_; }
  [[nodiscard]] const std::string& host_id() const { return host_id_; }
  [[nodiscard]] const std::optional<platform::Bytes>& escrow_bag() const { return escrow_bag_; }
  [[nodiscard]] const std::string& wifi_mac_address() const { return wifi_mac_address_; }
  [[nodiscard]] const std::optional<std::string>& udid() const { return udid_; }

 private:
  PairingFile() = default;

  platform::Bytes device_certificate_;
  platform::Bytes host_private_key_;
  platform::Bytes host_certificate_;
  platform::Bytes root_private_key_;
  platform::Bytes root_certificate_;
  std::string system_buid_;
  std::string host_id_;
  std::optional<platform::Bytes> escrow_bag_;
  std::string wifi_mac_address_;
  std::optional<std::string> udid_;
};

// Wraps a certificate value in PEM armour labelled "CERTIFICATE" unless it is
// already UTF-8 text holding both "-----BEGIN" and "-----END": bare base64
// text is rejoined (line feeds, carriage returns and spaces removed), anything
// else is base64-encoded; the body goes out in lines of 64 characters.
[[nodiscard]] platform::Bytes ensure_pem_headers(platform::ByteSpan value);

}  // namespace corvex::pairing_file
