/*
 * Wraps an OpenSSL digest context in a movable object and adds helpers for hexadecimal text. The
 * constructor prepares the context, each update feeds it more bytes, and finish closes it and
 * yields 32 bytes, which finish_hex turns into 64 digits. The one-shot sha256 runs the same steps
 * on a local object.
 */
#include "platform/digest/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace platform::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when allocation failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Without a context or the digest nothing can be hashed; a wrong digest
  // would later be refused as a mismatch, so failing loudly is kinder.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object has
// no state and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteSpan bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
  return out;
}

std::string Sha256::finish_hex() {
  const auto d = finish();
  return to_hex(d);
}

Sha256Digest sha256(ByteSpan bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xa7 gives index 10, 'a', then index 7, '7'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool hex_equal(std::string_view a, std::string_view b) {
  // Only lengths and characters are compared, not whether they are hexadecimal digits; two empty
  // texts are equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::digest
