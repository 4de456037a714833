/*
 * Builds a property-list request for a ticket signing server, posts it over HTTP and turns the
 * text answer back into a property list. A request starts with fixed host entries and a fresh
 * UUID, gathers tags and trusted manifest components in one dictionary, and is serialised by send,
 * which passes the body it gets back to parse_answer. select_build_identity finds an identity of
 * the shape that populate_from_manifest reads, and extract_img4_ticket takes the ticket out of an
 * answer dictionary. Failures travel as CorvexError values, while single malformed manifest items
 * or rules are logged and skipped.
 */
#include "corvex/tss/tss.hpp"

#include <array>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "corvex/connection/corvex.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"

namespace corvex::tss {
namespace {

namespace plist = platform::plist;

constexpr std::string_view kTarget = "corvex::tss";

// A version-4 UUID in upper-case hexadecimal, 8-4-4-4-12.
std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The UUID only has to be fresh, not secret; the OS generator behind
    // random_device serves when OpenSSL's cannot.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The high four bits of byte 6 become the version and the top two bits of byte 8 become the
  // variant, with the other bits left random. A drawn 0xFF turns into 0x4F in byte 6 and 0xBF in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

// The parameter a rule condition key is compared with.
std::optional<std::string_view> parameter_for(std::string_view condition) {
  // Two condition keys share one parameter here, so a rule that names both compares the same value
  // twice.
  if (condition == "ApRawProductionMode" || condition == "ApCurrentProductionMode") return "ApProductionMode";
  if (condition == "ApRawSecurityMode") return "ApSecurityMode";
  if (condition == "ApRequiresImage4") return "ApSupportsImg4";
  if (condition == "ApDemotionPolicyOverride") return "DemotionPolicy";
  if (condition == "ApInRomDFU") return "ApInRomDFU";
  // No parameter for this key: apply_restore_request_rules then drops the whole rule.
  return std::nullopt;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart), as the server's answer is read.
std::string utf8_lossy(platform::ByteSpan bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only; the third and fourth may be anything from 0x80
    // to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED, and code
      // points above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence, so each is replaced on its
      // own.
      out += kReplacement;
      ++i;
      continue;
    }
    // k counts the bytes accepted so far, the lead byte included, so it is at least 1 and the
    // outer loop always advances.
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char c = at(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      // A broken or cut-off sequence costs one replacement, and reading resumes at the byte that
      // broke it. For E2 82 41, k stops at 2, one U+FFFD is written and the 0x41 is still read as
      // "A".
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  // Text made only of white space gives an empty view; otherwise the result points into the
  // caller's storage and must not outlive it.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

}  // namespace

// Removes a key by letting the last entry take its place, which changes the order: removing B from
// A, B, C, D leaves A, D, C. Returns false, with the dictionary untouched, when the key is absent.
bool swap_remove(plist::Dictionary& dict, std::string_view key) {
  const auto& entries = dict.entries();
  std::size_t index = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == key) {
      index = i;
      break;
    }
  }
  if (index == entries.size()) return false;
  // The last entry has no successor to fill its slot, so a plain erase gives the same result
  // without a rebuild.
  if (index + 1 == entries.size()) return dict.erase(key);
  plist::Dictionary out;
  out.reserve(entries.size() - 1);
  // The loop stops one short because the last entry has either moved into the gap or would be
  // written twice. The source entries are still being read here, so dict is replaced only after
  // the new dictionary is complete.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const auto& e = i == index ? entries.back() : entries[i];
    out.insert(e.key, e.value);
  }
  dict = std::move(out);
  return true;
}

TSSRequest::TSSRequest() {
  request_.insert("@HostPlatformInfo", "mac");
  request_.insert("@VersionInfo", "libauthinstall-1033.0.2");
  request_.insert("@UUID", random_uuid());
}

void TSSRequest::insert(std::string key, plist::Value value) {
  request_.insert(std::move(key), std::move(value));
}

void TSSRequest::add_common_tags(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                                 std::optional<platform::Bytes> ap_nonce, std::optional<platform::Bytes> sep_nonce) {
  request_.insert("ApBoardID", board_id);
  request_.insert("ApChipID", chip_id);
  request_.insert("ApECID", ecid);
  // This and the next three values are constants, the same whatever chip or board is passed in.
  request_.insert("ApProductionMode", true);
  request_.insert("ApSecurityDomain", 1);
  request_.insert("ApSecurityMode", true);
  request_.insert("UID_MODE", false);
  // A nonce that was not supplied leaves its key out of the request altogether, rather than
  // sending an empty value.
  if (ap_nonce) request_.insert("ApNonce", std::move(*ap_nonce));
  if (sep_nonce) request_.insert("SepNonce", std::move(*sep_nonce));
}

void TSSRequest::add_ap_personalization_identifiers(const plist::Dictionary& identifiers) {
  for (const auto& e : identifiers) {
    // The comma is part of the prefix, so "Ap,Name" is copied while a key such as "ApNonce" is
    // not.
    if (starts_with(e.key, "Ap,")) request_.insert(e.key, e.value);
  }
}

void TSSRequest::set_ap_img4_ticket(bool value) {
  request_.insert("@ApImg4Ticket", value);
}
void TSSRequest::set_bb_ticket(bool value) {
  request_.insert("@BBTicket", value);
}

// Copies each trusted manifest component into the request under its own name, after applying
// restore rules to the copy. Only a missing or mistyped Manifest is an error; an unusable
// component is skipped, so success does not mean that anything was added.
std::expected<void, core::CorvexError> TSSRequest::populate_from_manifest(const plist::Dictionary& identity,
                                                                    const plist::Dictionary& parameters,
                                                                    const plist::Array* rules) {
  const auto* manifest_value = identity.find("Manifest");
  const auto* manifest = manifest_value ? manifest_value->as_dict() : nullptr;
  if (!manifest) return std::unexpected(core::CorvexError(core::CorvexError::Kind::BadBuildManifest));
  for (const auto& [name, value] : *manifest) {
    const auto* entry = value.as_dict();
    if (!entry) {
      TOV_DEBUG(kTarget, "Manifest item wasn't a dictionary", {"name", name});
      continue;
    }
    const auto* info_value = entry->find("Info");
    const auto* info = info_value ? info_value->as_dict() : nullptr;
    if (!info) {
      TOV_DEBUG(kTarget, "Manifest item didn't contain Info", {"name", name});
      continue;
    }
    // "Trusted" sits beside "Info", not inside it.
    const auto* trusted = entry->find("Trusted");
    // An absent flag, a value that is not a boolean and false are all treated as untrusted.
    if (!trusted || trusted->as_bool() != std::optional<bool>(true)) {
      TOV_DEBUG(kTarget, "Manifest item isn't trusted", {"name", name});
      continue;
    }
    // The edits below go to this copy, so the caller's identity stays as it was. info still points
    // into the original entry, which is why its own rules can be read after "Info" has been
    // removed from the copy.
    plist::Dictionary copy = *entry;
    (void)swap_remove(copy, "Info");  // known present
    // Rules passed by the caller replace the component's own ones; the two sets are never
    // combined.
    if (rules) {
      apply_restore_request_rules(copy, parameters, *rules);
    } else if (const auto* own = info->find("RestoreRequestRules"); own && own->as_array()) {
      apply_restore_request_rules(copy, parameters, *own->as_array());
    }
    // This runs after the rules so that a Digest set by a rule is kept. A component still without
    // one is sent with empty data.
    if (!copy.contains("Digest")) copy.insert("Digest", platform::Bytes{});
    request_.insert(name, std::move(copy));
  }
  return {};
}

// An asio awaitable does not start until it is awaited, so this request object must still be alive
// then. The server settings are taken by value and live in the coroutine itself.
asio::awaitable<std::expected<plist::Value, core::CorvexError>> TSSRequest::send(SigningServer server) const {
  TOV_DEBUG(kTarget, "Sending TSS request", {"request", connection::plist_for_log(plist::Value(request_))});
  auto body = plist::to_xml(plist::Value(request_));
  // A request that cannot be serialised ends here, before any connection is made.
  if (!body) co_return std::unexpected(core::CorvexError::plist(body.error().describe()));

  platform::http::Request http;
  http.url = server.base_url + std::string(kControllerPath);
  http.headers = {{"Cache-Control", std::string(kCacheControl)},
                  {"Content-type", std::string(kContentType)},
                  {"User-Agent", std::string(kUserAgent)}};
  http.body = std::move(*body);
  http.connect_timeout = server.connect_timeout;
  http.total_timeout = server.request_timeout;
  http.max_response_bytes = server.max_answer_bytes;
  // The signing server's address is a setting, and its built-in value is
  // the plain-http address the signing service answers on.
  http.allow_http = true;
  auto answer = co_await platform::http::post(std::move(http));
  // The status code is not judged: the server's verdict is in the body.
  if (!answer) co_return std::unexpected(core::CorvexError::http(answer.error().describe()));
  co_return parse_answer(answer->body);
}

// Expects text such as "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" followed by a property list, and
// returns that list parsed.
std::expected<plist::Value, core::CorvexError> parse_answer(platform::ByteSpan body) {
  // The views below all point into this string, so it has to stay in place until parsing is done.
  const std::string text = utf8_lossy(body);
  const std::string_view all(text);
  constexpr std::string_view kRequestString = "REQUEST_STRING=";
  // The request string holds the signed ticket with its certificates: only
  // the verdict before it is logged.
  TOV_DEBUG(kTarget, "Apple responded with", {"text", all.substr(0, all.find(std::string_view("&REQUEST_STRING=")))},
            {"request_string", platform::log::len(all.find(kRequestString) == std::string_view::npos
                                                      ? std::string_view()
                                                      : all.substr(all.find(kRequestString)))});

  // Only the verdict test uses this shortened view; the later searches run on the full text. An
  // answer starting "STATUS=94&" keeps its prefix, so it fails the SUCCESS test.
  std::string_view rest = all;
  while (starts_with(rest, "STATUS=0&")) rest.remove_prefix(9);
  while (starts_with(rest, "MESSAGE=")) rest.remove_prefix(8);
  if (!starts_with(rest, "SUCCESS")) {
    // With no request string in the answer, find gives npos and the whole text becomes the
    // message.
    const auto message = trim(all.substr(0, all.find("&REQUEST_STRING=")));
    TOV_WARN(kTarget, "TSS responded with non-success value", {"message", message});
    return std::unexpected(
        core::CorvexError::unexpected_response(fmt::format("TSS server responded with non-success status ({})", message)));
  }
  const auto first = all.find(kRequestString);
  if (first == std::string_view::npos) {
    TOV_WARN(kTarget, "Response didn't contain a request string");
    return std::unexpected(core::CorvexError::unexpected_response("TSS response missing REQUEST_STRING"));
  }
  auto piece = all.substr(first + kRequestString.size());
  // The list ends at a second marker if there is one, otherwise at the end of the answer.
  piece = piece.substr(0, piece.find(kRequestString));
  auto parsed = plist::parse(platform::as_bytes(piece));
  if (!parsed) return std::unexpected(core::CorvexError::plist(parsed.error().describe()));
  return std::move(*parsed);
}

std::expected<platform::Bytes, core::CorvexError> extract_img4_ticket(const plist::Dictionary& answer) {
  const auto* ticket = answer.find("ApImg4Ticket");
  // An absent ticket and one that holds another type end in the same error.
  if (ticket && ticket->as_data()) return *ticket->as_data();
  return std::unexpected(core::CorvexError::unexpected_response("missing ApImg4Ticket data in TSS response"));
}

// Returns the first identity in manifest order that matches board, chip and, if given, restore
// behaviour. The pointer refers into the manifest, which must outlive it.
std::expected<const plist::Dictionary*, core::CorvexError> select_build_identity(
    const plist::Dictionary& manifest, std::uint64_t board_id, std::uint64_t chip_id,
    std::optional<std::string_view> restore_behavior) {
  const auto* identities_value = manifest.find("BuildIdentities");
  const auto* identities = identities_value ? identities_value->as_array() : nullptr;
  if (!identities) return std::unexpected(core::CorvexError(core::CorvexError::Kind::BadBuildManifest));
  for (const auto& candidate : *identities) {
    const auto* identity = candidate.as_dict();
    if (!identity) {
      TOV_DEBUG(kTarget, "build identity wasn't a dictionary");
      continue;
    }
    // A field that is missing or unreadable parses to nullopt, which equals no number, so the
    // candidate is passed over.
    if (parse_hex_field(identity->find("ApBoardID")) != board_id) continue;
    if (parse_hex_field(identity->find("ApChipID")) != chip_id) continue;
    // Without a requested behaviour this check is skipped, and the first board and chip match wins
    // whatever its RestoreBehavior.
    if (restore_behavior) {
      const auto* info = identity->find("Info");
      const auto* behavior = info && info->as_dict() ? info->find("RestoreBehavior") : nullptr;
      if (!behavior || !behavior->as_string() || *behavior->as_string() != *restore_behavior) continue;
    }
    return identity;
  }
  return std::unexpected(core::CorvexError(core::CorvexError::Kind::BadBuildManifest));
}

// Applies the rules in order, so a later rule can overwrite what an earlier one set. Conditions
// are tested against the parameters and not the entry, so one rule's actions cannot change whether
// another holds.
void apply_restore_request_rules(plist::Dictionary& entry, const plist::Dictionary& parameters,
                                 const plist::Array& rules) {
  for (const auto& rule_value : rules) {
    const auto* rule = rule_value.as_dict();
    if (!rule) {
      TOV_WARN(kTarget, "Rule wasn't a dictionary");
      continue;
    }
    const auto* conditions_value = rule->find("Conditions");
    const auto* conditions = conditions_value ? conditions_value->as_dict() : nullptr;
    if (!conditions) {
      TOV_WARN(kTarget, "Conditions doesn't exist or wasn't a dictionary!");
      continue;
    }
    // All conditions must hold, and an empty Conditions dictionary therefore always passes.
    bool holds = true;
    for (const auto& [key, expected] : *conditions) {
      const auto parameter = parameter_for(key);
      // An unknown condition fails the rule instead of being ignored, since its actions might
      // otherwise apply where they were not meant to.
      if (!parameter) {
        TOV_WARN(kTarget, "Unhandled key", {"key", key});
        holds = false;
        break;
      }
      const auto* actual = parameters.find(*parameter);
      if (!actual || !(*actual == expected)) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    const auto* actions_value = rule->find("Actions");
    const auto* actions = actions_value ? actions_value->as_dict() : nullptr;
    if (!actions) {
      TOV_WARN(kTarget, "Actions doesn't exist or wasn't a dictionary!");
      continue;
    }
    // With actions of true for one key and 255 for another, the first key is set and the second
    // keeps whatever the entry had, including being absent.
    for (const auto& [key, value] : *actions) {
      // 255 is the manifests' "leave as it is".
      if (const auto* i = value.as_integer(); i && *i == plist::Integer(255)) continue;
      (void)swap_remove(entry, key);  // absent is fine: the key is then new
      entry.insert(key, value);
    }
  }
}

// Reads a board or chip number stored as an integer or as hexadecimal text. Text is base 16 with
// or without its prefix: "0x8103" gives 33027 and "10" gives 16.
std::optional<std::uint64_t> parse_hex_field(const plist::Value* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->as_integer()) return i->as_u64();
  const auto* s = value->as_string();
  if (!s) return std::nullopt;
  std::string_view text(*s);
  while (starts_with(text, "0x")) text.remove_prefix(2);
  if (starts_with(text, "+")) text.remove_prefix(1);
  // Text that was only a prefix or a sign has no digits and is no number, rather than zero.
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Shifting a value above this limit would lose its top bits. Sixteen F digits still fit, while
    // a 1 followed by sixteen zeros is refused at its last digit.
    if (out > (UINT64_MAX >> 4)) return std::nullopt;
    out = (out << 4) | digit;
  }
  return out;
}

}  // namespace corvex::tss
