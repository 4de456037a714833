// Redaction: what makes a text safe to leave this machine in a failure or
// crash report.
//
// `Redactor::clean` withholds a text that mentions pairing key material,
// then replaces the user's phone names, shortens build paths, replaces this
// machine's application data folder, home folder and login name, and runs
// the fixed pattern pass `scrub` (home folders of any user, URLs, e-mail
// addresses, identifying key/value pairs, coordinates, paths, device and
// hardware identifiers, tokens, hexadecimal runs, network addresses, long
// numbers). This machine's names are replaced once more after that pass,
// which can free them ("alice123456789012" becomes "alice<number>"), and the
// result is withheld if it now shows key material. The result is cut to a
// budget in characters.
//
// Fail closed: a text that the pattern engine cannot finish scrubbing within
// its match limits, or that is longer than `kInputCap` bytes with no white
// space to cut it at, becomes `kWithheld` as a whole. Invalid UTF-8 is read
// with U+FFFD in place of each bad sequence.
//
// A `Redactor` is immutable and cheap to copy (the compiled patterns are
// shared); any number of threads may call `clean` and `scrub` at once. The
// fixed patterns are compiled once per process, on first use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane_app::diagnostics::detail {
class Pattern;
struct BuildPatterns;
}  // namespace morvane_app::diagnostics::detail

namespace morvane_app::diagnostics::redact {

// What a withheld text becomes.
inline constexpr std::string_view kWithheld = "<withheld>";

// Longer texts are cut at the last white space at or before this many bytes
// before they are scrubbed, so one huge message cannot stall a report (every
// field of a report is far shorter once cleaned). Cutting at white space
// keeps every space-free token (a path, an address, a hexadecimal run)
// either whole or out.
inline constexpr std::size_t kInputCap = 64 * 1024;

// The login names that would redact ordinary words of our own messages and
// placeholders; a login name equal to one of them (ASCII case ignored) is
// not redacted as a word.
inline constexpr std::string_view kPlaceholderWords[] = {
    "app",  "coordinate", "data", "email", "hex",      "ip",    "iphone", "key",  "mac",
    "name", "number",     "path", "redacted", "token", "user",  "udid",   "uuid",
};

// Where the build toolchain puts the sources that end up in fatal-error
// messages and backtraces; each one shortens those paths to what identifies
// the code without the build machine's folders. An absent name drops its
// step.
struct BuildLayout {
  // The per-user cache holding dependency sources, as pattern text (a
  // leading '.' escaped): "<cache>/registry/src/<index>/" is removed and
  // "<cache>/git/checkouts/<name>-<id>/<rev>/" becomes "<name>/".
  std::optional<std::string> package_cache;
  // The tag of the compiler's own library sources, "/<tag>/<commit hash>/"
  // becoming "<tag>/".
  std::optional<std::string> compiler_tag;
  // The folder holding the program's own packages (the "morvane-" folders),
  // as pattern text: everything before it is removed.
  std::optional<std::string> packages_folder;

  // This build: our dependencies are the system's packages and the
  // compiler's headers carry no commit folder, so only the source folder
  // applies; it is the folder the program was built from.
  [[nodiscard]] static BuildLayout of_this_build();
};

class Redactor {
 public:
  // Each argument is optional: this machine's home folder, its login name
  // (USER, else USERNAME) and the application data folder. A folder of
  // fewer than 3 bytes (after trailing separators are removed), a login
  // name of fewer than 3 characters (after trimming white space) or one of
  // `kPlaceholderWords` leaves its step out.
  Redactor(std::optional<std::string_view> home, std::optional<std::string_view> user_name,
           std::optional<std::string_view> app_data);
  // The same with another build layout (tests of the build-path steps).
  Redactor(std::optional<std::string_view> home, std::optional<std::string_view> user_name,
           std::optional<std::string_view> app_data, const BuildLayout& layout);

  // The redacted text, at most `max_chars` characters (Unicode scalar
  // values) unless it is `kWithheld`, which is never cut. `phone_names` are
  // the names of the phones seen, replaced anywhere in the text (also inside
  // longer words), in any case and with any of the three apostrophes; names
  // shorter than 3 characters and "iphone" are skipped. Never fails.
  [[nodiscard]] std::string clean(std::string_view text, std::span<const std::string> phone_names,
                                  std::size_t max_chars) const;

  // Whether each per-machine step is in place (for tests and diagnostics of
  // our own set-up).
  [[nodiscard]] bool has_home() const { return home_ != nullptr; }
  [[nodiscard]] bool has_user() const { return user_ != nullptr; }
  [[nodiscard]] bool has_app_data() const { return app_data_ != nullptr; }

 private:
  std::shared_ptr<const detail::BuildPatterns> build_;
  std::shared_ptr<const detail::Pattern> app_data_;
  std::shared_ptr<const detail::Pattern> home_;
  std::shared_ptr<const detail::Pattern> user_;
};

// The fixed pattern pass alone, with the same input cap and fail-closed
// rule as `clean`. Never fails.
[[nodiscard]] std::string scrub(std::string_view text);

// True when `before` is empty; false when its last character is
// alphanumeric (Alphabetic or a Unicode number), '_' or one of `extra`;
// true otherwise. Decides whether a match starts a new token.
[[nodiscard]] bool free_before(std::string_view before, std::u32string_view extra);
// False when the last character of `before` or the first of `after` is an
// ASCII letter or digit; true otherwise.
[[nodiscard]] bool standalone(std::string_view before, std::string_view after);
// Whether a candidate of hexadecimal digits and colons (with an optional
// "%zone") is an IPv6 address: with "::" at most seven groups, without it
// exactly eight, each of 1 to 4 hexadecimal digits, and at least one decimal
// digit somewhere.
[[nodiscard]] bool is_ipv6(std::string_view candidate);

}  // namespace morvane_app::diagnostics::redact
