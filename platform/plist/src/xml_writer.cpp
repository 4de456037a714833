// XML property-list writer. The layout follows what Apple's tools and Python's
// plistlib write (one element per line, tab indentation, base64 data in
// lines indented like its tag), so documents diff cleanly against theirs.

#include <fmt/format.h>

#include "codec_util.hpp"
#include "platform/bytes/base64.hpp"
#include "platform/plist/plist.hpp"

namespace platform::plist {

namespace {

using codec::fail;
using K = Error::Kind;

constexpr std::string_view xml_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

class XmlWriter {
 public:
  XmlWriter(std::string& out, const Limits& limits) : out_(out), limits_(limits) {}

  std::expected<void, Error> run(const Value& v) {
    out_ += xml_header;
    if (auto ok = value(v, 0); !ok) return ok;
    out_ += "</plist>\n";
    return {};
  }

 private:
  void line_start(std::size_t level) { out_.append(level, '\t'); }

  // Escapes text for element content. Carriage returns are written as a
  // character reference: an XML reader turns a literal CR into LF, which would
  // change the string.
  std::expected<void, Error> text(std::string_view s) {
    if (codec::find_invalid_utf8(s) != std::string_view::npos) {
      return fail(K::invalid_utf8, 0, "string is not valid UTF-8");
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        case '\t':
        case '\n': out_.push_back(static_cast<char>(c)); break;
        default:
          // XML 1.0 has no way to carry these, not even as references.
          if (c < 0x20) return fail(K::unencodable, 0, "string holds a control character XML cannot carry");
          // U+FFFE and U+FFFF are not XML characters either: EF BF BE / EF BF BF.
          if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
              (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            return fail(K::unencodable, 0, "string holds a character XML cannot carry");
          }
          out_.push_back(static_cast<char>(c));
      }
    }
    return {};
  }

  std::expected<void, Error> simple(std::size_t level, std::string_view tag, std::string_view content) {
    line_start(level);
    out_ += fmt::format("<{}>", tag);
    if (auto ok = text(content); !ok) return ok;
    out_ += fmt::format("</{}>\n", tag);
    return {};
  }

  void data(std::size_t level, const Bytes& bytes) {
    line_start(level);
    out_ += "<data>\n";
    // Lines shrink with indentation (a tab counted as 8 columns) so the text
    // stays within 76 columns, but never below 16 characters.
    std::size_t indent_columns = 8 * level;
    std::size_t line_chars = indent_columns + 16 > 76 ? 16 : 76 - indent_columns;
    std::size_t line_bytes = line_chars / 4 * 3;
    for (std::size_t i = 0; i < bytes.size(); i += line_bytes) {
      auto chunk = ByteSpan(bytes).subspan(i, std::min(line_bytes, bytes.size() - i));
      line_start(level);
      out_ += platform::base64_encode(chunk);
      out_ += '\n';
    }
    line_start(level);
    out_ += "</data>\n";
  }

  std::expected<void, Error> value(const Value& v, std::size_t level) {
    switch (v.kind()) {
      case Kind::boolean:
        line_start(level);
        out_ += *v.as_bool() ? "<true/>\n" : "<false/>\n";
        return {};
      case Kind::integer: return simple(level, "integer", v.as_integer()->to_string());
      case Kind::real: return simple(level, "real", codec::format_real(*v.as_real()));
      case Kind::string: return simple(level, "string", *v.as_string());
      case Kind::data: data(level, *v.as_data()); return {};
      case Kind::date: {
        auto t = codec::civil_from_seconds(v.as_date()->seconds_since_2001);
        if (!t) return fail(K::unencodable, 0, "date outside the years 1 to 9999");
        return simple(level, "date",
                      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t->year, t->month, t->day, t->hour, t->minute,
                                  t->second));
      }
      case Kind::uid: {
        // Apple's spelling of a UID in XML: a dictionary of one "CF$UID" entry,
        // which nests like any dictionary when read back.
        if (level + 1 > limits_.max_depth) return fail(K::depth_exceeded, 0, "nesting deeper than the depth limit");
        line_start(level);
        out_ += "<dict>\n";
        line_start(level + 1);
        out_ += "<key>CF$UID</key>\n";
        line_start(level + 1);
        out_ += fmt::format("<integer>{}</integer>\n", v.as_uid()->value);
        line_start(level);
        out_ += "</dict>\n";
        return {};
      }
      case Kind::array: {
        const auto& a = *v.as_array();
        if (level + 1 > limits_.max_depth) return fail(K::depth_exceeded, 0, "nesting deeper than the depth limit");
        line_start(level);
        if (a.empty()) {
          out_ += "<array/>\n";
          return {};
        }
        out_ += "<array>\n";
        for (const auto& e : a) {
          if (auto ok = value(e, level + 1); !ok) return ok;
        }
        line_start(level);
        out_ += "</array>\n";
        return {};
      }
      case Kind::dictionary: {
        const auto& d = *v.as_dict();
        if (level + 1 > limits_.max_depth) return fail(K::depth_exceeded, 0, "nesting deeper than the depth limit");
        line_start(level);
        if (d.empty()) {
          out_ += "<dict/>\n";
          return {};
        }
        out_ += "<dict>\n";
        for (const auto& e : d) {
          if (auto ok = simple(level + 1, "key", e.key); !ok) return ok;
          if (auto ok = value(e.value, level + 1); !ok) return ok;
        }
        line_start(level);
        out_ += "</dict>\n";
        return {};
      }
    }
    return {};
  }

  std::string& out_;
  const Limits& limits_;
};

}  // namespace

std::expected<void, Error> write_xml(const Value& value, Bytes& out, const Limits& limits) {
  std::string text;
  if (auto ok = XmlWriter(text, limits).run(value); !ok) return ok;
  ByteWriter(out).chars(text);
  return {};
}

}  // namespace platform::plist
