// The client of the phone's image-mounter service,
// "com.apple.mobile.mobile_image_mounter".
//
// On current iOS the developer services exist only while a personalised
// developer disk image is mounted. The client says whether one is mounted
// (`lookup_image`) and mounts one (`mount_personalized`): it gets the
// personalisation manifest for this image and this phone from the phone or,
// failing that, from Apple's signing server (corvex/tss/tss.hpp), uploads the
// image and asks the phone to mount it with its trust cache.
//
// Every request is one framed dictionary and one framed reply on the client's
// one connection; the image bytes follow the "ReceiveBytesAck" reply raw.
// Each exchange is bounded by `MounterOptions::reply_timeout`, the upload
// (image bytes and the phone's "Complete") by `upload_timeout`: a phone that
// never answers fails the call with `Timeout` instead of holding the
// connection walk. A time-out leaves the client without a connection (the
// stream may be mid-frame), so later calls fail with
// `NoEstablishedConnection`.
//
// The client owns its connection and is used by one task at a time; all
// operations run on the calling task. Log target:
// `corvex::services::mobile_image_mounter`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/provider/provider.hpp"
#include "corvex/tss/tss.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corvex::mobile_image_mounter {

// The image type of lookups, uploads and mounts.
inline constexpr std::string_view kPersonalized = "Personalized";
// The image type under which the personalisation manifest and nonce are asked.
inline constexpr std::string_view kDeveloperDiskImage = "DeveloperDiskImage";

// Mounting a personalised image takes the phone a few seconds; a minute is
// far beyond any answer a working phone gives.
inline constexpr std::chrono::milliseconds kReplyTimeout{60'000};
// Images reach a few hundred MiB at most (the lookup refuses larger files);
// fifteen minutes carries 512 MiB even at well under 1 MiB/s.
inline constexpr std::chrono::milliseconds kUploadTimeout{900'000};

struct MounterOptions {
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  std::chrono::milliseconds upload_timeout = kUploadTimeout;
  // Where `get_manifest_from_tss` asks for a ticket.
  tss::SigningServer signing_server;
};

class ImageMounter {
 public:
  static constexpr std::string_view service_name() { return "com.apple.mobile.mobile_image_mounter"; }

  explicit ImageMounter(connection::Corvex connection, MounterOptions options = {})
      : connection_(std::move(connection)), options_(std::move(options)) {}

  // The service connect sequence (lockdown session, StartService, TLS when
  // the service asks). Failures of the sequence are returned unchanged.
  // `provider` must outlive the awaited operation.
  [[nodiscard]] static asio::awaitable<std::expected<ImageMounter, core::CorvexError>> connect(const provider::CorvexProvider& provider,
                                                                                         MounterOptions options = {});
  [[nodiscard]] static asio::awaitable<std::expected<ImageMounter, core::CorvexError>> from_stream(connection::Corvex connection);

  // The signature of the mounted image of `image_type`; `NotFound` when
  // none is mounted (no data first element in an "ImageSignature" array).
  [[nodiscard]] asio::awaitable<std::expected<platform::Bytes, core::CorvexError>> lookup_image(std::string image_type);

  // The manifest the phone holds for the image whose SHA-384 is `signature`;
  // `NotFound` when the reply has no "ImageSignature" data.
  [[nodiscard]] asio::awaitable<std::expected<platform::Bytes, core::CorvexError>> query_personalization_manifest(
      std::string image_type, platform::ByteSpan signature);

  // Awaited after each 64 KiB chunk of the image with (chunk index from 0,
  // index of the last chunk); caller state travels in the closure.
  using Progress = connection::Corvex::Progress;

  // ReceiveBytes, then the image bytes raw, then the phone's "Complete".
  // `UnexpectedResponse` for any other Status.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> upload_image_with_progress(
      std::string image_type, platform::ByteSpan image, platform::ByteSpan signature, Progress callback);

  // MountImage with "ImageTrustCache" and "ImageInfoPlist" only when given.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> mount_image(
      std::string image_type, platform::ByteSpan signature, std::optional<platform::ByteSpan> trust_cache,
      std::optional<platform::plist::Value> info_plist);

  // Asks the phone for its personalisation identifiers and a nonce, builds
  // the personalisation request for the identity of `build_manifest` that
  // matches the phone, and returns the ticket the signing server signs.
  [[nodiscard]] asio::awaitable<std::expected<platform::Bytes, core::CorvexError>> get_manifest_from_tss(
      const platform::plist::Dictionary& build_manifest, std::uint64_t unique_chip_id);

  // The whole personalised mount: the phone's manifest for the image's
  // SHA-384 or, when it has none, a fresh connection through `provider` and
  // the signing server's ticket; then upload and mount. `provider` and the
  // byte spans must outlive the awaited operation.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> mount_personalized_with_callback(
      const provider::CorvexProvider& provider, platform::ByteSpan image, platform::ByteSpan trust_cache,
      platform::ByteSpan build_manifest, std::optional<platform::plist::Value> info_plist, std::uint64_t unique_chip_id,
      Progress callback);

  // The same without progress reports; what the connection walk calls.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> mount_personalized(
      const provider::CorvexProvider& provider, platform::ByteSpan image, platform::ByteSpan trust_cache,
      platform::ByteSpan build_manifest, std::optional<platform::plist::Value> info_plist,
      std::uint64_t unique_chip_id);

  [[nodiscard]] const MounterOptions& options() const { return options_; }
  void set_options(MounterOptions options) { options_ = std::move(options); }
  // False once a time-out or a failed reconnect left the client without one.
  [[nodiscard]] bool connected() const { return connection_.has_value(); }

 private:
  // One request and its reply within `reply_timeout`.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> exchange(
      platform::plist::Dictionary request);

  std::optional<connection::Corvex> connection_;
  MounterOptions options_;
};

}  // namespace corvex::mobile_image_mounter

