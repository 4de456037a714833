// XML property-list reader: a small strict tokenizer for the subset of XML
// that property lists use. It never fetches anything and expands nothing but
// the five predefined entities and numeric character references: a DOCTYPE
// may name the external DTD (every plist does), but an internal subset, and
// with it any entity declaration, is refused outright. That closes the
// entity-expansion and external-entity holes by construction.

#include <algorithm>
#include <utility>

#include "codec_util.hpp"
#include "platform/bytes/base64.hpp"
#include "platform/plist/plist.hpp"

namespace platform::plist {

namespace {

using codec::fail;
using K = Error::Kind;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Bytes from 0x80 up count as name characters without being decoded. An element with such a name
// is still refused later, because it matches none of the known ones.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Also serves decimal references, where the caller turns away digits of 10 and above.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// What start_tag read. The name is a view into the document, and `at` is the offset of the '<',
// which errors about the element report.
struct Tag {
  std::string_view name;
  bool empty = false;  // <name/>
  std::size_t at = 0;
};

// Recursive-descent reader with a single cursor, p_. Each parsing step begins at the cursor and
// leaves it just past what it consumed; the first error ends the whole run, so no step restores
// the cursor on failure. parse_value, parse_array and parse_dict call one another, and the budget
// they share bounds that recursion.
class XmlReader {
 public:
  XmlReader(std::string_view doc, const Limits& limits) : doc_(doc), budget_(limits) {}

  std::expected<Value, Error> run() {
    if (auto ok = check_characters(); !ok) return std::unexpected(ok.error());
    if (doc_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    // The white space tells the declaration from an instruction such as "<?xml-stylesheet". This
    // has to come before skip_misc, which would pass over the declaration without looking at its
    // encoding.
    if (starts_with("<?xml") && p_ + 5 < doc_.size() && is_ws(doc_[p_ + 5])) {
      if (auto ok = xml_declaration(); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = skip_misc(); !ok) return std::unexpected(ok.error());
    // Accepted once, before the root. A second DOCTYPE reaches start_tag, which finds no name
    // after the '<' and fails.
    if (starts_with("<!DOCTYPE")) {
      if (auto ok = doctype(); !ok) return std::unexpected(ok.error());
      if (auto ok = skip_misc(); !ok) return std::unexpected(ok.error());
    }
    if (at_end()) return fail(K::truncated, p_, "no root element");
    // start_tag would refuse these as well, but as malformed; testing here reports them as
    // forbidden markup.
    if (starts_with("<!ENTITY") || starts_with("<!ELEMENT") || starts_with("<!ATTLIST")) {
      return fail(K::forbidden_markup, p_, "markup declaration refused");
    }
    if (peek() != '<') return fail(K::malformed, p_, "text outside an element");
    auto root = start_tag();
    if (!root) return std::unexpected(root.error());
    if (root->name != "plist") return fail(K::malformed, root->at, "root element is not plist");
    if (root->empty) return fail(K::malformed, root->at, "plist element holds no value");
    if (auto ok = skip_misc(); !ok) return std::unexpected(ok.error());
    // Without this test parse_value would take the end tag for a start tag and report a malformed
    // element.
    if (starts_with("</")) return fail(K::malformed, p_, "plist element holds no value");
    auto value = parse_value(0);
    if (!value) return value;
    if (auto ok = skip_misc(); !ok) return std::unexpected(ok.error());
    if (!starts_with("</")) return fail(K::malformed, p_, "plist element holds more than one value");
    if (auto ok = end_tag("plist"); !ok) return std::unexpected(ok.error());
    if (auto ok = skip_misc(); !ok) return std::unexpected(ok.error());
    if (!at_end()) return fail(K::malformed, p_, "content after the root element");
    return value;
  }

 private:
  [[nodiscard]] bool at_end() const { return p_ >= doc_.size(); }
  [[nodiscard]] char peek() const { return doc_[p_]; }
  // p_ may equal the document size, which gives an empty view, but must not exceed it, because
  // substr would throw. Code that steps over fixed markup therefore matches it first.
  [[nodiscard]] bool starts_with(std::string_view s) const { return doc_.substr(p_).starts_with(s); }
  // Points at the end of the document, where the input ran out, not at the start of the open
  // construct.
  Error truncated() const { return Error(K::truncated, doc_.size(), "document ends inside markup"); }

  // The whole document must be UTF-8 made of XML characters; checking once up
  // front lets the tokenizer below work on bytes.
  std::expected<void, Error> check_characters() const {
    std::size_t i = 0;
    while (i < doc_.size()) {
      auto c = static_cast<unsigned char>(doc_[i]);
      // Printable ASCII skips the decoder; for everything else next_code_point moves i past the
      // sequence it read.
      if (c >= 0x20 && c < 0x80) {
        ++i;
        continue;
      }
      std::size_t at = i;
      auto cp = platform::next_code_point(doc_, i);
      if (!cp) return fail(K::invalid_utf8, at, "document is not valid UTF-8");
      if (!is_xml_char(*cp) && !(at == 0 && *cp == 0xFEFF)) {
        return fail(K::malformed, at, "character not allowed in XML");
      }
    }
    return {};
  }

  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++p_;
  }

  // Skips the end of a construct that starts at p_ and ends with `close`.
  std::expected<void, Error> skip_past(std::string_view close, std::size_t from) {
    auto end = doc_.find(close, from);
    if (end == std::string_view::npos) return std::unexpected(truncated());
    p_ = end + close.size();
    return {};
  }

  // White space, comments and processing instructions.
  std::expected<void, Error> skip_misc() {
    // Loops because these may follow one another in any order. Reaching the end of the document
    // counts as success, so callers test at_end before they peek.
    for (;;) {
      skip_ws();
      if (starts_with("<!--")) {
        if (auto ok = skip_past("-->", p_ + 4); !ok) return ok;
      } else if (starts_with("<?")) {
        if (auto ok = skip_past("?>", p_ + 2); !ok) return ok;
      } else {
        return {};
      }
    }
  }

  // Looks at the encoding alone; a declaration without one is accepted, as UTF-8 is the XML
  // default. Offsets inside `decl` are relative, so errors add `start` to them.
  std::expected<void, Error> xml_declaration() {
    const std::size_t start = p_;
    auto end = doc_.find("?>", p_);
    if (end == std::string_view::npos) return std::unexpected(truncated());
    auto decl = doc_.substr(p_, end - p_);
    p_ = end + 2;
    auto enc = decl.find("encoding");
    if (enc == std::string_view::npos) return {};
    std::size_t i = enc + 8;
    while (i < decl.size() && is_ws(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return fail(K::malformed, start + i, "malformed XML declaration");
    ++i;
    while (i < decl.size() && is_ws(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) {
      return fail(K::malformed, start + i, "malformed XML declaration");
    }
    char quote = decl[i];
    auto close = decl.find(quote, i + 1);
    if (close == std::string_view::npos) return fail(K::malformed, start + i, "malformed XML declaration");
    auto name = decl.substr(i + 1, close - i - 1);
    // The bytes have already been checked as UTF-8 and are never converted, so any other label is
    // refused, even one for a subset such as US-ASCII.
    if (!iequals(name, "utf-8") && !iequals(name, "utf8")) {
      return fail(K::unsupported, start + i + 1, "document encoding other than UTF-8");
    }
    return {};
  }

  // Takes names and quoted strings in any number and order up to the '>', without interpreting
  // them.
  std::expected<void, Error> doctype() {
    p_ += 9;  // "<!DOCTYPE"
    for (;;) {
      skip_ws();
      if (at_end()) return std::unexpected(truncated());
      char c = peek();
      if (c == '>') {
        ++p_;
        return {};
      }
      if (c == '[') return fail(K::forbidden_markup, p_, "DTD internal subset refused");
      if (c == '"' || c == '\'') {
        // A quoted identifier is jumped over whole, so a '>' or '[' inside it neither ends the
        // DOCTYPE nor counts as a subset.
        auto close = doc_.find(c, p_ + 1);
        if (close == std::string_view::npos) return std::unexpected(truncated());
        p_ = close + 1;
      } else if (is_name_char(c)) {
        while (!at_end() && is_name_char(peek())) ++p_;
      } else {
        return fail(K::malformed, p_, "malformed DOCTYPE");
      }
    }
  }

  // Gives an empty view and leaves p_ alone when no name starts here, which callers treat as an
  // error.
  std::string_view name() {
    std::size_t start = p_;
    if (at_end() || !is_name_start(peek())) return {};
    while (!at_end() && is_name_char(peek())) ++p_;
    return doc_.substr(start, p_ - start);
  }

  // At '<' of a start tag. Attributes are checked for form and ignored.
  std::expected<Tag, Error> start_tag() {
    Tag tag;
    tag.at = p_;
    ++p_;
    tag.name = name();
    if (tag.name.empty()) return fail(K::malformed, tag.at, "malformed element");
    for (;;) {
      // Noted before skip_ws consumes the evidence: each attribute needs white space in front, so
      // a="1" b="2" passes and a="1"b="2" fails at b.
      bool spaced = !at_end() && is_ws(peek());
      skip_ws();
      if (at_end()) return std::unexpected(truncated());
      if (starts_with("/>")) {
        p_ += 2;
        tag.empty = true;
        return tag;
      }
      if (peek() == '>') {
        ++p_;
        return tag;
      }
      std::size_t attr_at = p_;
      // name() is called for moving the cursor past the attribute name; the name itself is not
      // kept.
      if (!spaced || name().empty()) return fail(K::malformed, attr_at, "malformed attribute");
      skip_ws();
      if (at_end()) return std::unexpected(truncated());
      if (peek() != '=') return fail(K::malformed, attr_at, "malformed attribute");
      ++p_;
      skip_ws();
      if (at_end()) return std::unexpected(truncated());
      char quote = peek();
      if (quote != '"' && quote != '\'') return fail(K::malformed, attr_at, "malformed attribute");
      ++p_;
      // References in attribute values go through the same checks as those in text, but the
      // characters they yield are thrown away.
      std::string scratch;
      for (;;) {
        if (at_end()) return std::unexpected(truncated());
        char c = peek();
        if (c == quote) {
          ++p_;
          break;
        }
        // XML forbids a literal '<' here, while a '>' is allowed and does not end the tag.
        if (c == '<') return fail(K::malformed, p_, "'<' inside an attribute value");
        if (c == '&') {
          if (auto ok = reference(scratch); !ok) return std::unexpected(ok.error());
          scratch.clear();
        } else {
          ++p_;
        }
      }
    }
  }

  // Must be called at "</". The caller passes the name of the element it is reading, so the
  // recursion itself keeps track of open elements. White space may follow the name but not precede
  // it: "</dict >" passes, "</ dict>" does not.
  std::expected<void, Error> end_tag(std::string_view expected) {
    std::size_t at = p_;
    p_ += 2;  // "</"
    auto n = name();
    skip_ws();
    if (at_end()) return std::unexpected(truncated());
    if (peek() != '>') return fail(K::malformed, at, "malformed end tag");
    ++p_;
    if (n != expected) return fail(K::malformed, at, "end tag does not match its element");
    return {};
  }

  // At '&': appends the referenced character. Only the predefined entities and
  // character references exist here; anything else would need a declaration,
  // and declarations are refused.
  std::expected<void, Error> reference(std::string& out) {
    const std::size_t at = p_;
    auto semi = doc_.find(';', p_);
    // The longest legal reference is "&#x10FFFF;" or "&#1114111;".
    if (semi == std::string_view::npos || semi - p_ > 12) {
      return fail(K::malformed, at, "unterminated character or entity reference");
    }
    auto ref = doc_.substr(p_ + 1, semi - p_ - 1);
    p_ = semi + 1;
    static constexpr std::pair<std::string_view, char> predefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : predefined) {
      if (ref == entity) {
        out.push_back(c);
        return {};
      }
    }
    if (!ref.starts_with('#')) {
      return fail(K::forbidden_markup, at, "entity reference other than the predefined ones");
    }
    ref.remove_prefix(1);
    int base = 10;
    // The marker is lower case only, as in XML; with "&#X41;" the 'X' is taken for a decimal digit
    // and fails.
    if (!ref.empty() && ref.front() == 'x') {
      base = 16;
      ref.remove_prefix(1);
    }
    // Eight digits at most keep the sum within 32 bits, even for FFFFFFFF, so a long number cannot
    // wrap round to a legal character.
    if (ref.empty() || ref.size() > 8) return fail(K::invalid_value, at, "invalid character reference");
    std::uint32_t cp = 0;
    for (char c : ref) {
      int d = hex_digit(c);
      // The base test is what refuses 'a' to 'f' in a decimal reference. For "&#x41;" the sum runs
      // 4, then 4 * 16 + 1 = 65, the letter A.
      if (d < 0 || d >= base) return fail(K::invalid_value, at, "invalid character reference");
      cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    // Holds references to the same character set as the document's own bytes: "&#0;" and the
    // surrogate "&#xD800;" fail.
    if (!is_xml_char(cp)) return fail(K::invalid_value, at, "character reference to a non-XML character");
    codec::append_utf8(out, cp);
    return {};
  }

  // Character data of a text element up to its end tag, with references
  // resolved, CDATA sections taken literally, comments and processing
  // instructions dropped, and line ends normalised to LF as XML requires.
  std::expected<std::string, Error> text(std::string_view element) {
    std::string out;
    // For CDATA, which is taken in one piece and so misses the CR handling of the main loop. CR LF
    // and a lone CR each become one LF.
    auto append_normalised = [&](std::string_view chunk) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == '\r') {
          out.push_back('\n');
          if (i + 1 < chunk.size() && chunk[i + 1] == '\n') ++i;
        } else {
          out.push_back(chunk[i]);
        }
      }
    };
    for (;;) {
      // Jumps to the next byte that needs attention and copies the run before it at once. The
      // three bytes searched for are ASCII, so they cannot occur inside a multi-byte UTF-8
      // sequence.
      auto next = doc_.find_first_of("<&\r", p_);
      if (next == std::string_view::npos) return std::unexpected(truncated());
      out.append(doc_.substr(p_, next - p_));
      p_ = next;
      char c = peek();
      if (c == '\r') {
        out.push_back('\n');
        ++p_;
        if (!at_end() && peek() == '\n') ++p_;
      } else if (c == '&') {
        // The result goes straight to the output and is not scanned again: "&amp;lt;" yields the
        // text "&lt;", and "&#13;" stays a CR, which is how the XML writer gets carriage returns
        // across.
        if (auto ok = reference(out); !ok) return std::unexpected(ok.error());
      } else if (starts_with("<!--")) {
        // The text on both sides is joined: "a<!-- x -->b" reads as "ab".
        if (auto ok = skip_past("-->", p_ + 4); !ok) return std::unexpected(ok.error());
      } else if (starts_with("<![CDATA[")) {
        auto end = doc_.find("]]>", p_ + 9);
        if (end == std::string_view::npos) return std::unexpected(truncated());
        append_normalised(doc_.substr(p_ + 9, end - p_ - 9));
        p_ = end + 3;
      } else if (starts_with("<?")) {
        if (auto ok = skip_past("?>", p_ + 2); !ok) return std::unexpected(ok.error());
      } else if (starts_with("</")) {
        if (auto ok = end_tag(element); !ok) return std::unexpected(ok.error());
        return out;
      } else {
        return fail(K::malformed, p_, "element inside a text value");
      }
    }
  }

  // "<string/>" and "<string></string>" come out alike, as empty text; each value type then
  // decides whether empty is acceptable.
  std::expected<std::string, Error> element_text(const Tag& tag) {
    if (tag.empty) return std::string();
    return text(tag.name);
  }

  // Moves to the next element inside a container; fails on stray text.
  std::expected<void, Error> next_element() {
    // On success p_ is at the '<' of a start or end tag. Callers that allow an end tag here must
    // test for "</" before they call start_tag.
    if (auto ok = skip_misc(); !ok) return ok;
    if (at_end()) return std::unexpected(truncated());
    if (peek() != '<') return fail(K::malformed, p_, "text outside a value");
    // Comments were skipped above, so what is left is a declaration or a CDATA section outside a
    // text value.
    if (starts_with("<!")) return fail(K::malformed, p_, "markup declaration inside the document");
    return {};
  }

  // `depth` is the number of containers around the value. Errors about its content carry the
  // offset of its start tag, not that of the faulty character.
  std::expected<Value, Error> parse_value(std::size_t depth) {
    if (auto ok = next_element(); !ok) return std::unexpected(ok.error());
    auto tag = start_tag();
    if (!tag) return std::unexpected(tag.error());
    // Charged before the content is read, so a document with too many values stops at the first
    // one over the limit.
    if (auto ok = budget_.object(tag->at); !ok) return std::unexpected(ok.error());
    const auto& n = tag->name;
    if (n == "dict") return parse_dict(*tag, depth);
    if (n == "array") return parse_array(*tag, depth);
    if (n == "string") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      if (auto ok = budget_.payload(s->size(), tag->at); !ok) return std::unexpected(ok.error());
      return Value(std::move(*s));
    }
    if (n == "integer") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      Integer v;
      switch (codec::parse_integer(codec::trim_ascii_space(*s), v)) {
        case codec::IntParse::ok: return Value(v);
        case codec::IntParse::out_of_range: return fail(K::out_of_range, tag->at, "integer outside the 64-bit range");
        // Leaves the switch for the shared error below.
        case codec::IntParse::invalid: break;
      }
      return fail(K::invalid_value, tag->at, "invalid integer");
    }
    if (n == "real") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      auto v = codec::parse_real(codec::trim_ascii_space(*s));
      if (!v) return fail(K::invalid_value, tag->at, "invalid real");
      return Value(*v);
    }
    if (n == "true" || n == "false") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      // "<true></true>" and white space between the tags are accepted along with "<true/>"; any
      // other text is not.
      if (!codec::trim_ascii_space(*s).empty()) return fail(K::malformed, tag->at, "boolean element with content");
      return Value(n == "true");
    }
    if (n == "date") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      auto d = parse_date(codec::trim_ascii_space(*s));
      if (!d) return fail(K::invalid_value, tag->at, "invalid date");
      return Value(*d);
    }
    if (n == "data") {
      auto s = element_text(*tag);
      if (!s) return std::unexpected(s.error());
      // The text is passed untrimmed, line breaks and tabs included, as the XML writer indents its
      // base64 lines.
      auto bytes = platform::base64_decode(*s);
      if (!bytes) return fail(K::invalid_value, tag->at, "invalid base64 data");
      // Charged by decoded size: four base64 characters count as three bytes.
      if (auto ok = budget_.payload(bytes->size(), tag->at); !ok) return std::unexpected(ok.error());
      return Value(std::move(*bytes));
    }
    // parse_dict reads the keys of its entries itself, so one that arrives here stands where a
    // value belongs, as in an array or right after another key.
    if (n == "key") return fail(K::malformed, tag->at, "key outside a dictionary");
    return fail(K::malformed, tag->at, "unknown element");
  }

  std::expected<Value, Error> parse_array(const Tag& tag, std::size_t depth) {
    // Checked on entry, before any child is read, which is what bounds the recursion. An empty
    // array counts as a level too, and the XML writer applies the same level + 1 rule.
    if (auto ok = budget_.depth(depth + 1, tag.at); !ok) return std::unexpected(ok.error());
    Array out;
    if (tag.empty) return Value(std::move(out));
    for (;;) {
      if (auto ok = next_element(); !ok) return std::unexpected(ok.error());
      if (starts_with("</")) {
        if (auto ok = end_tag("array"); !ok) return std::unexpected(ok.error());
        return Value(std::move(out));
      }
      auto v = parse_value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
  }

  std::expected<Value, Error> parse_dict(const Tag& tag, std::size_t depth) {
    if (auto ok = budget_.depth(depth + 1, tag.at); !ok) return std::unexpected(ok.error());
    Dictionary out;
    if (tag.empty) return Value(std::move(out));
    // Appends directly and looks for duplicates once at the end, instead of paying for the scan
    // that Dictionary::insert makes on each call.
    auto& entries = detail::DictionaryBuilder::entries(out);
    // Runs parallel to `entries`: the key of entry i began at key_offsets[i]. The two push_back
    // calls below must stay paired, or a duplicate is reported at the wrong place.
    std::vector<std::size_t> key_offsets;
    for (;;) {
      if (auto ok = next_element(); !ok) return std::unexpected(ok.error());
      if (starts_with("</")) {
        if (auto ok = end_tag("dict"); !ok) return std::unexpected(ok.error());
        break;
      }
      auto key_tag = start_tag();
      if (!key_tag) return std::unexpected(key_tag.error());
      if (key_tag->name != "key") return fail(K::malformed, key_tag->at, "dictionary entry without a key");
      auto key = element_text(*key_tag);
      if (!key) return std::unexpected(key.error());
      // Moves past white space and comments first, so that the end-tag test below sees the next
      // markup.
      if (auto ok = next_element(); !ok) return std::unexpected(ok.error());
      if (starts_with("</")) return fail(K::malformed, key_tag->at, "key without a value");
      auto v = parse_value(depth + 1);
      if (!v) return v;
      entries.push_back(DictEntry{std::move(*key), std::move(*v)});
      key_offsets.push_back(key_tag->at);
    }
    if (auto dup = codec::first_duplicate_key(entries); dup != std::string_view::npos) {
      return fail(K::duplicate_key, key_offsets[dup], "duplicate dictionary key");
    }
    // Apple's XML spelling of a keyed-archive reference.
    if (entries.size() == 1 && entries[0].key == "CF$UID") {
      if (auto u = entries[0].value.as_uint(); u && *u <= 0xFFFFFFFFu) return Value(Uid{*u});
    }
    return Value(std::move(out));
  }

  // YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, the forms Apple's and Python's readers take.
  static std::optional<Date> parse_date(std::string_view s) {
    if (s.empty() || s.back() != 'Z') return std::nullopt;
    s.remove_suffix(1);
    // Reads exactly n digits, with no sign or space allowed, and gives nothing if they would run
    // past the end. It is used for at most four digits, so v cannot overflow.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
      if (at + n > s.size()) return std::nullopt;
      unsigned v = 0;
      for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
      }
      return v;
    };
    // Fields left out keep these values, so "2024Z" means midnight on 1 January 2024.
    codec::CivilTime t{0, 1, 1, 0, 0, 0};
    auto y = digits(0, 4);
    if (!y) return std::nullopt;
    t.year = *y;
    unsigned* fields[] = {&t.month, &t.day, &t.hour, &t.minute, &t.second};
    constexpr char separators[] = {'-', '-', 'T', ':', ':'};
    std::size_t at = 4;
    // Each field after the year takes three characters, a separator and two digits. "2024-05" runs
    // the loop once: the month becomes 5 and `at` goes from 4 to 7, the end of the text.
    for (std::size_t f = 0; f < 5 && at < s.size(); ++f) {
      if (s[at] != separators[f]) return std::nullopt;
      auto v = digits(at + 1, 2);
      if (!v) return std::nullopt;
      *fields[f] = *v;
      at += 3;
    }
    // Refuses anything after the seconds: with "2024-05-01T10:00:00.5" `at` stops at 19 while the
    // size is 21.
    if (at != s.size()) return std::nullopt;
    // The month is tested before days_in_month is called, so that call sees only 1 to 12. 29
    // February passes for 2024 and fails for 2023; a leap second written as 60 is refused.
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > codec::days_in_month(t.year, t.month) ||
        t.hour > 23 || t.minute > 59 || t.second > 59) {
      return std::nullopt;
    }
    return Date{codec::seconds_since_2001(t)};
  }

  // Borrowed, so the bytes must outlive the reader. Tag names point into it, while the text of
  // parsed values is copied out.
  std::string_view doc_;
  std::size_t p_ = 0;
  // One budget for the whole run, so the charges of all branches add up.
  codec::Budget budget_;
};

}  // namespace

std::expected<Value, Error> parse_xml(ByteSpan bytes, const Limits& limits) {
  // Tested before a single byte is read; a document of exactly the limit still passes.
  if (bytes.size() > limits.max_document_bytes) {
    return fail(K::too_large, 0, "document larger than the size limit");
  }
  return XmlReader(as_chars(bytes), limits).run();
}

}  // namespace platform::plist
