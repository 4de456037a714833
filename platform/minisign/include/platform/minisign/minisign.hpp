// Verification of minisign signatures: the public-key and signature files
// that the `minisign` tool writes, checked with Ed25519 and BLAKE2b from
// libsodium.
//
//   auto key = minisign::PublicKey::parse(key_file_text);
//   auto sig = minisign::Signature::parse(sig_file_text);
//   if (key && sig) ok = minisign::verify(*key, *sig, data);
//
// A public-key file is an untrusted comment line and one base64 line of the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature
// file is four lines: "untrusted comment: ...", base64 of the algorithm, the
// key id and the 64-byte signature, "trusted comment: ...", and base64 of the
// 64-byte global signature over the signature followed by the trusted
// comment's text. Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512
// digest of the data) are accepted: the legacy kind ("Ed", over the raw
// data) is parsed so it can be refused with its own reason.
//
// The global signature is always checked, so a trusted comment cannot be
// swapped between signatures. Base64 lines must be canonical (padded, no
// stray bits); lines end with "\n" or "\r\n".
//
// Parsing is pure and bounded (a signature file is at most
// `kMaxSignatureFileBytes`); everything here is safe from any thread. Error
// texts name the fault, never the key or signature bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace platform::minisign {

// minisign writes trusted comments of up to 8 KiB; with the other lines a
// signature file stays far below this.
inline constexpr std::size_t kMaxSignatureFileBytes = 16 * 1024;
inline constexpr std::size_t kMaxPublicKeyFileBytes = 4 * 1024;

class Error {
 public:
  enum class Kind : std::uint8_t {
    public_key,        // the public-key file is malformed
    signature,         // the signature file is malformed
    legacy,            // a legacy signature over the raw data
    key_mismatch,      // the signature names another key id
    invalid,           // the signature does not verify over the data
    invalid_global,    // the global signature over signature and comment fails
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The fixed text of the kind: "the signature does not verify", ...
  [[nodiscard]] std::string_view message() const;
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "<message>" or "<message>: <detail>".
  [[nodiscard]] std::string describe() const;

 private:
  Kind kind_;
  std::string detail_;
};

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the 8 bytes read as a little-endian
// number, in upper-case hexadecimal without leading zeros.
[[nodiscard]] std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file (comment line, then the key line).
  [[nodiscard]] static std::expected<PublicKey, Error> parse(std::string_view file_text);
  // The key line alone, as `minisign -P` takes it.
  [[nodiscard]] static std::expected<PublicKey, Error> parse_line(std::string_view base64_line);
};

struct Signature {
  enum class Algorithm : std::uint8_t { legacy, prehashed };
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // after "untrusted comment: "
  std::string trusted_comment;    // after "trusted comment: "; covered by the global signature
  std::array<std::uint8_t, 64> global_signature{};

  [[nodiscard]] static std::expected<Signature, Error> parse(std::string_view file_text);
};

// Checks, in order: the key ids match, the kind is prehashed, the signature
// holds over BLAKE2b-512(data), the global signature holds.
[[nodiscard]] std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, ByteSpan data);

// The same check over data that arrives in pieces (a download): feed every
// piece to `update`, then `finish`. The digest state is kept, never the data.
// One verifier per data stream; not shared between threads.
class StreamVerifier {
 public:
  StreamVerifier();
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;

  void update(ByteSpan piece);
  // Ends the stream; the verifier is spent afterwards.
  [[nodiscard]] std::expected<void, Error> finish(const PublicKey& key, const Signature& signature);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::minisign
