// OpenStep ("old-style ASCII") property lists, read only: some pairing
// records and older tools still write them.
//
//   { key = value; "quoted key" = ( a, "b c", <0fbd 77> ); }
//
// The form knows strings, data, arrays and dictionaries only, so every scalar
// reads as a string. Comments (// and /* */) may appear between tokens.

#include "codec_util.hpp"
#include "platform/plist/plist.hpp"

namespace platform::plist {

namespace {

using codec::fail;
using K = Error::Kind;

// Characters of an unquoted string.
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns -1 for anything but a hex digit, which ends the run in hex_unit() and is an error in
// data().
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader over one cursor, p_. value() looks at the next character and hands over
// to dict(), array(), data() or string(); each of these starts with p_ on its first character and,
// on success, leaves it just past its last. The first error is passed straight up, with a byte
// offset into the document. The budget adds up over the whole document, so a reader serves one
// run(). Both the document bytes and the limits are held by reference and must outlive it.
class OpenStepReader {
 public:
  OpenStepReader(std::string_view doc, const Limits& limits) : doc_(doc), budget_(limits) {}

  std::expected<Value, Error> run() {
    // Checking once up front lets the string code copy bytes as they stand and still produce valid
    // UTF-8.
    if (auto bad = codec::find_invalid_utf8(doc_); bad != std::string_view::npos) {
      return fail(K::invalid_utf8, bad, "document is not valid UTF-8");
    }
    // The byte order mark is stepped over, not cut off, so error offsets still count from the
    // first byte of the document.
    if (doc_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    if (auto ok = skip_space(); !ok) return std::unexpected(ok.error());
    // A document of nothing but space and comments also ends up here.
    if (at_end()) return fail(K::truncated, p_, "empty document");
    auto v = value(0);
    if (!v) return v;
    if (auto ok = skip_space(); !ok) return std::unexpected(ok.error());
    if (!at_end()) return fail(K::malformed, p_, "content after the top value");
    return v;
  }

 private:
  [[nodiscard]] bool at_end() const { return p_ >= doc_.size(); }
  // Needs a character at p_, so callers rule out the end of input first.
  [[nodiscard]] char peek() const { return doc_[p_]; }
  Error truncated() const { return Error(K::truncated, doc_.size(), "document ends inside a value"); }

  std::expected<void, Error> skip_space() {
    for (;;) {
      while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f' ||
                           peek() == '\v')) {
        ++p_;
      }
      if (doc_.substr(p_).starts_with("//")) {
        auto end = doc_.find('\n', p_);
        // A line comment may be ended by the end of the document, unlike a block comment, which
        // must be closed.
        p_ = end == std::string_view::npos ? doc_.size() : end + 1;
      } else if (doc_.substr(p_).starts_with("/*")) {
        auto end = doc_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return std::unexpected(truncated());
        p_ = end + 2;
      } else {
        return {};
      }
    }
  }

  // Skips space, then requires a character (end of input is truncation).
  std::expected<char, Error> next() {
    if (auto ok = skip_space(); !ok) return std::unexpected(ok.error());
    if (at_end()) return std::unexpected(truncated());
    // The character is not consumed, so p_ can still serve as the offset of the token.
    return peek();
  }

  std::expected<Value, Error> value(std::size_t depth) {
    auto c = next();
    if (!c) return std::unexpected(c.error());
    // Counted before the value is read, containers included. Dictionary keys go straight to
    // string() and so use payload but no object count.
    if (auto ok = budget_.object(p_); !ok) return std::unexpected(ok.error());
    switch (*c) {
      case '{': return dict(depth);
      case '(': return array(depth);
      case '<': return data();
      default: {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Value(std::move(*s));
      }
    }
  }

  // Reads both values and dictionary keys, and expects p_ on a character, as next() leaves it. A
  // missing value, as in "{ a = ; }", fails here because ';' is not a bare character.
  std::expected<std::string, Error> string() {
    const std::size_t at = p_;
    char c = peek();
    if (c == '"' || c == '\'') return quoted(c);
    if (!is_bare(c)) return fail(K::malformed, at, "unexpected character");
    while (!at_end() && is_bare(peek())) ++p_;
    std::string s(doc_.substr(at, p_ - at));
    if (auto ok = budget_.payload(s.size(), at); !ok) return std::unexpected(ok.error());
    return s;
  }

  // A quoted string with C-like escapes: \n \t ..., \ooo (octal, taken as the
  // code point), \Uxxxx (a UTF-16 unit; surrogate pairs combine), and \c for
  // any other c.
  std::expected<std::string, Error> quoted(char quote) {
    const std::size_t at = p_;
    ++p_;
    std::string out;
    for (;;) {
      // Jumps to the closing quote or the next backslash and copies what lies between. The other
      // kind of quote is ordinary text, and an ASCII byte cannot occur inside a multi-byte UTF-8
      // character.
      auto end = doc_.find_first_of(quote == '"' ? "\"\\" : "'\\", p_);
      if (end == std::string_view::npos) return std::unexpected(truncated());
      out.append(doc_.substr(p_, end - p_));
      p_ = end;
      if (peek() == quote) {
        ++p_;
        break;
      }
      // Kept so that errors in an escape point at its backslash, not at the digits already read.
      const std::size_t esc_at = p_;
      ++p_;  // backslash
      if (at_end()) return std::unexpected(truncated());
      char e = peek();
      ++p_;
      switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'U': {
          auto unit = hex_unit();
          if (!unit) return fail(K::invalid_value, esc_at, "invalid \\U escape");
          char32_t cp = *unit;
          // A low surrogate is valid only as the second half of a pair, and that half is read
          // below together with its high one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(K::invalid_utf8, esc_at, "unpaired UTF-16 surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The second half must follow at once as another \U escape.
            if (!doc_.substr(p_).starts_with("\\U")) return fail(K::invalid_utf8, esc_at, "unpaired UTF-16 surrogate");
            p_ += 2;
            auto low = hex_unit();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              return fail(K::invalid_utf8, esc_at, "unpaired UTF-16 surrogate");
            }
            // For \UD83D\UDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Lone surrogates
            // have been refused by now, so append_utf8 gets a value it can encode.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          codec::append_utf8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // The first digit is already in v, so at most two more are taken. \351 gives 3 * 64 +
            // 5 * 8 + 1 = 233, which is U+00E9 and takes two bytes in the output.
            for (int i = 0; i < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++i, ++p_) {
              v = v * 8 + static_cast<unsigned>(peek() - '0');
            }
            codec::append_utf8(out, v);
          } else {
            // Any other escaped character stands for itself (a UTF-8 lead
            // byte brings its continuation bytes along unchanged).
            out.push_back(e);
          }
      }
    }
    // Charges the decoded length, not the length in the source; the offset is that of the opening
    // quote.
    if (auto ok = budget_.payload(out.size(), at); !ok) return std::unexpected(ok.error());
    return out;
  }

  // Up to four hex digits after \U.
  std::optional<char32_t> hex_unit() {
    char32_t v = 0;
    int n = 0;
    // Stops early at a character that is not a hex digit, so \U41 followed by a space is "A",
    // while \U41 followed by "b" reads on as 0x41B.
    while (n < 4 && !at_end() && hex_value(peek()) >= 0) {
      v = v * 16 + static_cast<char32_t>(hex_value(peek()));
      ++p_;
      ++n;
    }
    // No digit at all is an error, as distinct from a value of zero.
    if (n == 0) return std::nullopt;
    return v;
  }

  std::expected<Value, Error> data() {
    const std::size_t at = p_;
    ++p_;  // '<'
    auto end = doc_.find('>', p_);
    if (end == std::string_view::npos) return std::unexpected(truncated());
    auto body = doc_.substr(p_, end - p_);
    // Two digits make a byte, so half the body is an upper limit; spaces inside the brackets count
    // toward it. It is charged before the reserve, so the limit also bounds the allocation.
    if (auto ok = budget_.payload(body.size() / 2, at); !ok) return std::unexpected(ok.error());
    Bytes out;
    out.reserve(body.size() / 2);
    int high = -1;
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      // Spaces may fall anywhere, even between the two digits of a byte, because high carries the
      // first digit over. Comments are not recognised here: a slash is invalid hex.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      int v = hex_value(c);
      // p_ stays at the start of the body until the loop is done, so p_ + i is the offset of the
      // bad character.
      if (v < 0) return fail(K::invalid_value, p_ + i, "invalid hex data");
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<std::byte>(high * 16 + v));
        high = -1;
      }
    }
    if (high >= 0) return fail(K::invalid_value, at, "odd number of hex digits in data");
    p_ = end + 1;
    return Value(std::move(out));
  }

  std::expected<Value, Error> array(std::size_t depth) {
    const std::size_t at = p_;
    // depth is the number of containers around this one, so an outermost array is level 1.
    // Checking before the elements are read also bounds the recursion between value() and the
    // containers.
    if (auto ok = budget_.depth(depth + 1, at); !ok) return std::unexpected(ok.error());
    ++p_;  // '('
    Array out;
    auto c = next();
    if (!c) return std::unexpected(c.error());
    // The empty array is settled before the loop, which expects an element each time round; "(,)"
    // therefore fails in string().
    if (*c == ')') {
      ++p_;
      return Value(std::move(out));
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      c = next();
      if (!c) return std::unexpected(c.error());
      if (*c == ')') {
        ++p_;
        return Value(std::move(out));
      }
      if (*c != ',') return fail(K::malformed, p_, "expected ',' or ')' in an array");
      ++p_;
      // A trailing comma before ')' is allowed.
      c = next();
      // After a comma comes either the closing parenthesis or another element, so "(a,,b)" is
      // refused at the second comma.
      if (!c) return std::unexpected(c.error());
      if (*c == ')') {
        ++p_;
        return Value(std::move(out));
      }
    }
  }

  std::expected<Value, Error> dict(std::size_t depth) {
    const std::size_t at = p_;
    if (auto ok = budget_.depth(depth + 1, at); !ok) return std::unexpected(ok.error());
    ++p_;  // '{'
    Dictionary out;
    // Entries are appended straight to the dictionary's own vector with no look at earlier keys,
    // so out must not be returned before the duplicate check below has passed.
    auto& entries = detail::DictionaryBuilder::entries(out);
    // Runs parallel to entries: key_offsets[i] is where the key of entries[i] starts.
    std::vector<std::size_t> key_offsets;
    for (;;) {
      auto c = next();
      if (!c) return std::unexpected(c.error());
      if (*c == '}') {
        ++p_;
        break;
      }
      const std::size_t key_at = p_;
      auto key = string();
      if (!key) return std::unexpected(key.error());
      c = next();
      if (!c) return std::unexpected(c.error());
      if (*c != '=') return fail(K::malformed, p_, "expected '=' after a dictionary key");
      ++p_;
      auto v = value(depth + 1);
      if (!v) return v;
      c = next();
      if (!c) return std::unexpected(c.error());
      // The semicolon is required after the last entry too, so "{ a = b }" is malformed.
      if (*c != ';') return fail(K::malformed, p_, "expected ';' after a dictionary value");
      ++p_;
      // Both vectors grow together, once the entry is complete, so their indexes keep matching.
      entries.push_back(DictEntry{std::move(*key), std::move(*v)});
      key_offsets.push_back(key_at);
    }
    // One check at the closing brace covers all keys, after escapes are decoded, so "a" and "\U61"
    // are the same key. The error points at the repeat, not at the first use.
    if (auto dup = codec::first_duplicate_key(entries); dup != std::string_view::npos) {
      return fail(K::duplicate_key, key_offsets[dup], "duplicate dictionary key");
    }
    return Value(std::move(out));
  }

  std::string_view doc_;
  std::size_t p_ = 0;
  codec::Budget budget_;
};

}  // namespace

std::expected<Value, Error> parse_openstep(ByteSpan bytes, const Limits& limits) {
  // The size is tested before the reader scans any byte.
  if (bytes.size() > limits.max_document_bytes) {
    return fail(K::too_large, 0, "document larger than the size limit");
  }
  return OpenStepReader(as_chars(bytes), limits).run();
}

}  // namespace platform::plist
