// The minisign public-key and signature file parsers over arbitrary bytes;
// what parses is also verified, so the checks run on whatever the parsers
// let through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/minisign/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = platform::minisign::PublicKey::parse(text);
  auto sig = platform::minisign::Signature::parse(text);
  // A file split at its first blank line: key above, signature below.
  const auto cut = text.find("\n\n");
  if (cut != std::string_view::npos) {
    auto k = platform::minisign::PublicKey::parse(text.substr(0, cut + 1));
    auto s = platform::minisign::Signature::parse(text.substr(cut + 2));
    if (k && s) (void)platform::minisign::verify(*k, *s, platform::as_bytes(text.substr(0, 16)));
  }
  if (key) (void)platform::minisign::key_id_text(key->key_id);
  if (sig && key) (void)platform::minisign::verify(*key, *sig, {});
  return 0;
}
