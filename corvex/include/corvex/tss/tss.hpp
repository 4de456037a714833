// The personalisation request (TSS request) and the exchange with Apple's
// signing server.
//
// A personalised developer disk image mounts only with a manifest that the
// signing server signed for that image and that one phone. `TSSRequest` is
// the request dictionary: fixed tags, the phone's identifiers and nonces, and
// the trusted entries of the build identity matching the phone, each adjusted
// by the manifest's restore-request rules. `send` posts it and returns the
// property list of the server's answer; `extract_img4_ticket` takes the
// ticket out of it.
//
// Everything but `send` is pure data work. `send` runs the HTTP request on
// the runtime's blocking pool and resumes the calling task; it is bounded by
// the time-outs of `SigningServer`. Log target: `corvex::tss`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corvex::tss {

// Apple's signing server, over plain HTTP as its clients have always spoken
// to it; the request carries nothing secret and the ticket is signed.
inline constexpr std::string_view kDefaultSigningServer = "http://gs.apple.com";
inline constexpr std::string_view kControllerPath = "/TSS/controller?action=2";
// The server signs within seconds; the limits only stop a server that
// accepted the connection and then never answers from holding the
// connection walk forever.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};
// A ticket is a few KiB; an answer of megabytes is no answer of this server.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// Where and how patiently to ask. Tests point `base_url` at a local stand-in
// and shorten the time-outs.
struct SigningServer {
  std::string base_url = std::string(kDefaultSigningServer);  // scheme and host, no path
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

class TSSRequest {
 public:
  // A request holding the header tags "@HostPlatformInfo", "@VersionInfo"
  // and a fresh upper-case version-4 "@UUID".
  TSSRequest();

  // Inserts or replaces `key`; a replaced key keeps its position.
  void insert(std::string key, platform::plist::Value value);

  // "ApBoardID", "ApChipID", "ApECID", "ApProductionMode", "ApSecurityDomain",
  // "ApSecurityMode", "UID_MODE", then "ApNonce" and "SepNonce" when given.
  void add_common_tags(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                       std::optional<platform::Bytes> ap_nonce, std::optional<platform::Bytes> sep_nonce);

  // Copies the entries whose key begins with "Ap," in the phone's order.
  void add_ap_personalization_identifiers(const platform::plist::Dictionary& identifiers);

  void set_ap_img4_ticket(bool value);  // "@ApImg4Ticket"
  void set_bb_ticket(bool value);       // "@BBTicket"

  // Copies the identity's trusted "Manifest" entries without "Info", with the
  // rules applied (`rules` for every entry when given, else each entry's own
  // "Info" → "RestoreRequestRules") and a "Digest" (empty data when missing).
  // Fails with `BadBuildManifest` when "Manifest" is not a dictionary.
  [[nodiscard]] std::expected<void, core::CorvexError> populate_from_manifest(const platform::plist::Dictionary& identity,
                                                                        const platform::plist::Dictionary& parameters,
                                                                        const platform::plist::Array* rules);

  // Posts the request as an XML property list and returns the property list
  // after "REQUEST_STRING=" of a success answer. `Http` when the server
  // cannot be reached, times out or answers more than the cap;
  // `UnexpectedResponse` for a refusal or an answer without a request string;
  // `Plist` when the request string is no property list.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Value, core::CorvexError>> send(
      SigningServer server = {}) const;

  [[nodiscard]] const platform::plist::Dictionary& dictionary() const { return request_; }

 private:
  platform::plist::Dictionary request_;
};

// The headers of the request, in the order they are sent.
inline constexpr std::string_view kCacheControl = "no-cache";
inline constexpr std::string_view kContentType = "text/xml; charset=\"utf-8\"";
inline constexpr std::string_view kUserAgent = "InetURL/1.0";

// The first identity of "BuildIdentities" whose "ApBoardID" and "ApChipID"
// read (`parse_hex_field`) as the given numbers and, when `restore_behavior`
// is given, whose "Info" → "RestoreBehavior" equals it. `BadBuildManifest`
// when "BuildIdentities" is not an array or nothing matches. The result
// points into `manifest`.
[[nodiscard]] std::expected<const platform::plist::Dictionary*, core::CorvexError> select_build_identity(
    const platform::plist::Dictionary& manifest, std::uint64_t board_id, std::uint64_t chip_id,
    std::optional<std::string_view> restore_behavior);

// Applies restore-request rules to one manifest entry, in place. Rules whose
// conditions all hold against `parameters` have their actions applied; an
// action value of integer 255 leaves its key alone.
void apply_restore_request_rules(platform::plist::Dictionary& entry, const platform::plist::Dictionary& parameters,
                                 const platform::plist::Array& rules);

// An identifier as build manifests write it: an integer in 0..2^64-1, or
// hexadecimal text with any number of leading "0x" (lower-case x only) and an
// optional "+".
[[nodiscard]] std::optional<std::uint64_t> parse_hex_field(const platform::plist::Value* value);

// Reads the signing server's answer body ("STATUS=0&MESSAGE=SUCCESS&
// REQUEST_STRING=<plist>"): the property list of a success answer, else the
// error `send` reports. Pure; the fuzzed half of `send`.
[[nodiscard]] std::expected<platform::plist::Value, core::CorvexError> parse_answer(platform::ByteSpan body);

// The bytes of the answer's "ApImg4Ticket", else `UnexpectedResponse`
// "missing ApImg4Ticket data in TSS response".
[[nodiscard]] std::expected<platform::Bytes, core::CorvexError> extract_img4_ticket(
    const platform::plist::Dictionary& answer);

// Removes `key` the way the request's dictionaries remove keys: the last
// entry moves into the removed one's place. Returns true when it was there.
bool swap_remove(platform::plist::Dictionary& dict, std::string_view key);

}  // namespace corvex::tss
