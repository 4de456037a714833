// Strict JSON reader: any bytes in, a document or an error out, never a crash.
// Also checks the reader against nlohmann's plain parser: whatever we accept
// it reads as the same document, and we refuse as "not JSON" only what it
// refuses too (a byte order mark and NUL bytes aside). Then the typed layer runs
// over the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace {

using platform::json::Error;
using platform::json::Node;
using platform::json::Value;

void touch(const Error& e) {
  // Formatting must hold for every error the reader can make.
  if (e.describe().empty() || e.message().empty()) std::abort();
}

template <typename T>
void touch(const std::expected<T, Error>& r) {
  if (!r) touch(r.error());
}

void read_typed(const Node& node, int depth) {
  if (depth > 4) return;
  if (auto rec = node.record("struct Fuzz")) {
    touch(rec->required<std::string>("slug"));
    touch(rec->optional<std::uint8_t>("v"));
    touch(rec->or_default<std::int64_t>("n", 0));
    touch(rec->optional<std::vector<double>>("list"));
    touch(rec->optional<std::array<std::uint32_t, 2>>("pair"));
    touch(rec->or_default<bool>("flag", false));
    if (auto child = rec->optional<Node>("child"); child && *child) read_typed(**child, depth + 1);
    touch(rec->finish());
  } else {
    touch(rec.error());
  }
  if (auto items = node.elements()) {
    for (const auto& item : *items) read_typed(item, depth + 1);
  }
  if (auto members = node.members()) {
    for (const auto& [key, member] : *members) read_typed(member, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::json::Limits limits{.max_bytes = 64 * 1024, .max_depth = 32};
  auto doc = platform::json::parse(text, limits);
  if (size > limits.max_bytes) return 0;

  bool plain_accepts = Value::accept(text);
  if (doc) {
    if (!plain_accepts || *doc != Value::parse(text)) std::abort();
    read_typed(Node(*doc), 0);
  } else {
    touch(doc.error());
    // nlohmann skips a byte order mark and stops reading at a NUL byte; we
    // refuse both.
    bool bom = text.starts_with("\xEF\xBB\xBF");
    bool nul = text.find('\0') != std::string_view::npos;
    if (doc.error().kind == Error::Kind::syntax && plain_accepts && !bom && !nul) std::abort();
  }
  return 0;
}
