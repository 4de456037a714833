/*
 * Picks a reader for a property list from its first bytes and hands it the whole input, together
 * with the caller's limits; the two writers go the other way, each filling a buffer of its own.
 * Detection is only a prefix test, so bytes that are neither binary nor XML go to the OpenStep
 * reader, whose verdict the caller gets.
 */
#include "platform/plist/plist.hpp"

#include "codec_util.hpp"

namespace platform::plist {

Format detect_format(ByteSpan bytes) {
  auto text = as_chars(bytes);
  if (text.starts_with("bplist00")) return Format::binary;
  // Trims the local view only; the chosen reader still receives the mark and the white space.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  // OpenStep data also starts with '<' ("<0fbd77>"), so only what begins
  // XML markup counts as XML.
  if (text.starts_with("<?") || text.starts_with("<!") || text.starts_with("<plist")) return Format::xml;
  return Format::openstep;
}

std::expected<Value, Error> parse(ByteSpan bytes, const Limits& limits) {
  switch (detect_format(bytes)) {
    case Format::binary: return parse_binary(bytes, limits);
    case Format::xml: return parse_xml(bytes, limits);
    case Format::openstep: return parse_openstep(bytes, limits);
  }
  return parse_openstep(bytes, limits);
}

std::expected<Bytes, Error> to_xml(const Value& value) {
  Bytes out;
  if (auto ok = write_xml(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<Bytes, Error> to_binary(const Value& value) {
  Bytes out;
  if (auto ok = write_binary(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace platform::plist
