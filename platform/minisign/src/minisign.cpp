#include "platform/minisign/minisign.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/bytes/base64.hpp"

namespace platform::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

bool sodium_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// The lines of a file: split at "\n", one "\r" before it dropped. `ended`
// tells whether the line had its "\n".
struct Line {
  std::string_view text;
  bool ended = false;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    Line line;
    if (nl == std::string_view::npos) {
      line.text = text;
      text = {};
    } else {
      line.text = text.substr(0, nl);
      line.ended = true;
      text.remove_prefix(nl + 1);
    }
    if (line.text.ends_with('\r')) line.text.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whatever follows the last line a format needs may only be white space.
bool only_blank_after(const std::vector<Line>& lines, std::size_t used) {
  for (std::size_t i = used; i < lines.size(); ++i) {
    if (!blank(lines[i].text)) return false;
  }
  return true;
}

template <std::size_t N>
std::array<std::uint8_t, N> take(ByteSpan bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

Error key_error(std::string detail) { return {Error::Kind::public_key, std::move(detail)}; }
Error sig_error(std::string detail) { return {Error::Kind::signature, std::move(detail)}; }

std::expected<void, Error> check(const PublicKey& key, const Signature& sig,
                                 const std::array<std::uint8_t, crypto_generichash_BYTES_MAX>& digest) {
  if (!sodium_ready()) return std::unexpected(Error(Error::Kind::invalid, "libsodium did not initialise"));
  if (sig.key_id != key.key_id) {
    return std::unexpected(Error(Error::Kind::key_mismatch, fmt::format("signed by key {}, expected key {}",
                                                                         key_id_text(sig.key_id),
                                                                         key_id_text(key.key_id))));
  }
  if (sig.algorithm == Signature::Algorithm::legacy) {
    return std::unexpected(Error(Error::Kind::legacy, {}));
  }
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return std::unexpected(Error(Error::Kind::invalid, {}));
  }
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(Error(Error::Kind::invalid_global, {}));
  }
  return {};
}

}  // namespace

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::public_key: return "the public key is malformed";
    case Kind::signature: return "the signature is malformed";
    case Kind::legacy: return "legacy signatures are not accepted";
    case Kind::key_mismatch: return "the signature was made with another key";
    case Kind::invalid: return "the signature does not verify";
    case Kind::invalid_global: return "the trusted comment's signature does not verify";
  }
  return "the signature does not verify";
}

std::string Error::describe() const {
  if (detail_.empty()) return std::string(message());
  return fmt::format("{}: {}", message(), detail_);
}

std::string key_id_text(const KeyId& id) {
  std::uint64_t v = 0;
  for (std::size_t i = id.size(); i-- > 0;) v = (v << 8) | id[i];
  return fmt::format("{:X}", v);
}

std::expected<PublicKey, Error> PublicKey::parse_line(std::string_view base64_line) {
  auto bytes = base64_decode_canonical(base64_line);
  if (!bytes) return std::unexpected(key_error("the key line is not base64"));
  if (bytes->size() != kKeyLineBytes) {
    return std::unexpected(key_error(fmt::format("the key line holds {} bytes, not {}", bytes->size(), kKeyLineBytes)));
  }
  if ((*bytes)[0] != std::byte{'E'} || (*bytes)[1] != std::byte{'d'}) {
    return std::unexpected(key_error("not an Ed25519 key"));
  }
  PublicKey key;
  key.key_id = take<8>(*bytes, 2);
  key.key = take<32>(*bytes, 10);
  return key;
}

std::expected<PublicKey, Error> PublicKey::parse(std::string_view file_text) {
  if (file_text.size() > kMaxPublicKeyFileBytes) return std::unexpected(key_error("the file is too large"));
  const auto lines = lines_of(file_text);
  if (lines.size() < 2) return std::unexpected(key_error("expected a comment line and a key line"));
  if (!lines[0].text.starts_with(kUntrustedPrefix)) {
    return std::unexpected(key_error("the first line is not an untrusted comment"));
  }
  if (!only_blank_after(lines, 2)) return std::unexpected(key_error("text after the key line"));
  return parse_line(lines[1].text);
}

std::expected<Signature, Error> Signature::parse(std::string_view file_text) {
  if (file_text.size() > kMaxSignatureFileBytes) return std::unexpected(sig_error("the file is too large"));
  const auto lines = lines_of(file_text);
  if (lines.size() < 4) return std::unexpected(sig_error("expected four lines"));
  if (!lines[0].text.starts_with(kUntrustedPrefix)) {
    return std::unexpected(sig_error("the first line is not an untrusted comment"));
  }
  if (!lines[2].text.starts_with(kTrustedPrefix)) {
    return std::unexpected(sig_error("the third line is not a trusted comment"));
  }
  // minisign ends the trusted comment at its line break; without one the
  // comment may have been cut.
  if (!lines[2].ended) return std::unexpected(sig_error("the trusted comment has no line end"));
  if (!only_blank_after(lines, 4)) return std::unexpected(sig_error("text after the global signature"));

  auto sig_bytes = base64_decode_canonical(lines[1].text);
  if (!sig_bytes) return std::unexpected(sig_error("the signature line is not base64"));
  if (sig_bytes->size() != kSignatureLineBytes) {
    return std::unexpected(
        sig_error(fmt::format("the signature line holds {} bytes, not {}", sig_bytes->size(), kSignatureLineBytes)));
  }
  Signature sig;
  const auto a0 = (*sig_bytes)[0];
  const auto a1 = (*sig_bytes)[1];
  if (a0 == std::byte{'E'} && a1 == std::byte{'d'}) {
    sig.algorithm = Algorithm::legacy;
  } else if (a0 == std::byte{'E'} && a1 == std::byte{'D'}) {
    sig.algorithm = Algorithm::prehashed;
  } else {
    return std::unexpected(sig_error("unknown signature algorithm"));
  }
  sig.key_id = take<8>(*sig_bytes, 2);
  sig.signature = take<64>(*sig_bytes, 10);

  auto global = base64_decode_canonical(lines[3].text);
  if (!global) return std::unexpected(sig_error("the global signature line is not base64"));
  if (global->size() != 64) {
    return std::unexpected(sig_error(fmt::format("the global signature holds {} bytes, not 64", global->size())));
  }
  sig.global_signature = take<64>(*global, 0);
  sig.untrusted_comment = std::string(lines[0].text.substr(kUntrustedPrefix.size()));
  sig.trusted_comment = std::string(lines[2].text.substr(kTrustedPrefix.size()));
  return sig;
}

struct StreamVerifier::State {
  crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier() : state_(std::make_unique<State>()) {
  (void)sodium_ready();  // a failure shows in `finish`
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

void StreamVerifier::update(ByteSpan piece) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::expected<void, Error> StreamVerifier::finish(const PublicKey& key, const Signature& signature) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return check(key, signature, digest);
}

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, ByteSpan data) {
  StreamVerifier v;
  v.update(data);
  return v.finish(key, signature);
}

}  // namespace platform::minisign
