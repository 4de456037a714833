/*
 * Drives the phone's image mounter service: looks up, uploads and mounts disk images, and obtains
 * a signed manifest when the phone yields none. Commands pass through exchange, which sends one
 * dictionary and reads one back under reply_timeout; an upload adds a raw transfer under
 * upload_timeout. Both work on connection_, which a timeout empties, so later calls fail with
 * NoEstablishedConnection until a new stream is put in. mount_personalized_with_callback ties the
 * steps together: ask the phone for a manifest, else fetch one through get_manifest_from_tss, then
 * upload, then mount.
 */
#include "corvex/mobile_image_mounter/image_mounter.hpp"

#include <variant>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/lockdown/lockdown.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::mobile_image_mounter {
namespace {

namespace plist = platform::plist;
using Dictionary = plist::Dictionary;

constexpr std::string_view kTarget = "corvex::services::mobile_image_mounter";
constexpr std::size_t kSepNonceBytes = 20;

template <typename T>
using Result = std::expected<T, core::CorvexError>;

// Runs `op` with a deadline. Empty when the deadline came first; `op` has
// then been cancelled (its pending I/O aborted) and has finished.
template <typename T>
asio::awaitable<std::optional<Result<T>>> within(std::chrono::milliseconds limit, asio::awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator ends the race at the first side to complete and cancels the other. An error
  // inside Result is an ordinary value here, so a failed send wins the race at index 0 and reaches
  // the caller at once instead of waiting for the timer.
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Takes the connection by reference, so the object must stay in place until this coroutine has
// finished. exchange relies on within for that: it drops the connection only after the cancelled
// coroutine has ended.
asio::awaitable<Result<Dictionary>> send_and_read(connection::Corvex& connection, Dictionary request) {
  if (auto sent = co_await connection.send_plist(plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await connection.read_plist();
}

// Holds only a view of the bytes, so the buffer must outlive the whole transfer. A failed send
// returns at once; waiting for a reply to a partial payload would only run into the deadline.
asio::awaitable<Result<Dictionary>> raw_then_read(connection::Corvex& connection, platform::ByteSpan bytes,
                                                  connection::Corvex::Progress progress) {
  if (auto sent = co_await connection.send_raw_with_progress(bytes, std::move(progress)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await connection.read_plist();
}

// Logs what was awaited and for how long, then builds the Timeout error. The error itself carries
// neither detail, so the log is where a slow reply can be told from a slow upload.
core::CorvexError timed_out(std::string_view what, std::chrono::milliseconds limit) {
  TOV_WARN(kTarget, "image mounter did not answer in time", {"waiting_for", what}, {"after_ms", limit.count()});
  return core::CorvexError(core::CorvexError::Kind::Timeout);
}

// "Status" as text, or nothing when missing or not a string.
const std::string* status_of(const Dictionary& reply) {
  const auto* status = reply.find("Status");
  return status ? status->as_string() : nullptr;
}

// An identifier the phone reports as an integer in 0..2^64-1.
Result<std::uint64_t> identifier(const Dictionary& identifiers, std::string_view key) {
  const auto* value = identifiers.find(key);
  const auto* integer = value ? value->as_integer() : nullptr;
  // A missing key and a value that is not an integer share this error. An integer outside the
  // unsigned range, such as -1, gets past here and is refused by the next check.
  if (!integer) {
    return std::unexpected(
        core::CorvexError::unexpected_response(fmt::format("missing {} in personalization identifiers", key)));
  }
  if (!integer->as_u64()) {
    return std::unexpected(core::CorvexError::unexpected_response(fmt::format("{} is not an unsigned integer", key)));
  }
  return *integer->as_u64();
}

platform::Bytes sha384(platform::ByteSpan bytes) {
  // The digest buffer gets its full 48 bytes up front because SHA384 writes through a raw pointer
  // and does not grow it.
  platform::Bytes digest(SHA384_DIGEST_LENGTH);
  SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace

// This is a coroutine with a reference parameter, so the provider must stay alive until the
// awaitable has completed. The options are stored in the new mounter and supply its timeouts and
// signing server.
asio::awaitable<Result<ImageMounter>> ImageMounter::connect(const provider::CorvexProvider& provider, MounterOptions options) {
  auto stream = co_await lockdown::connect_service_stream(provider, std::string(service_name()));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ImageMounter(std::move(*stream), std::move(options));
}

// Wraps a stream that the caller has already opened and takes ownership of it. Nothing is awaited
// or sent, so it does no I/O and has no error of its own to report.
asio::awaitable<Result<ImageMounter>> ImageMounter::from_stream(connection::Corvex connection) {
  co_return ImageMounter(std::move(connection));
}

// Relies on strict turn taking: one request, then one reply, with nothing to match them up. Two
// overlapping calls on the same mounter could read each other's answers, so await one before
// starting the next.
asio::awaitable<Result<Dictionary>> ImageMounter::exchange(Dictionary request) {
  // The connection is empty after an earlier timeout. send_and_read gets a plain reference, so
  // this check has to come before the dereference.
  if (!connection_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  auto outcome = co_await within(options_.reply_timeout, send_and_read(*connection_, std::move(request)));
  if (!outcome) {
    // The stream may stop mid-frame; nothing more can be read from it.
    connection_.reset();
    co_return std::unexpected(timed_out("reply", options_.reply_timeout));
  }
  // The outer optional has been dealt with; what is left is the Result itself, either the reply or
  // a send or read error. Such an error leaves connection_ in place, unlike a timeout.
  co_return std::move(*outcome);
}

asio::awaitable<Result<platform::Bytes>> ImageMounter::lookup_image(std::string image_type) {
  Dictionary request;
  request.insert("Command", "LookupImage");
  request.insert("ImageType", std::move(image_type));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* signatures = reply->find("ImageSignature");
  const auto* array = signatures ? signatures->as_array() : nullptr;
  // Just the first signature is returned, even if the phone lists several. A missing key, a value
  // that is not an array, an empty array and a first element that is not data all end as NotFound.
  if (array && !array->empty() && array->front().as_data()) co_return *array->front().as_data();
  co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NotFound));
}

// The signature argument is what the phone searches by; mount_personalized_with_callback passes
// the SHA-384 digest of the image. The awaitable holds a view, so those bytes must live until the
// request has been built.
asio::awaitable<Result<platform::Bytes>> ImageMounter::query_personalization_manifest(std::string image_type,
                                                                                      platform::ByteSpan signature) {
  Dictionary request;
  request.insert("Command", "QueryPersonalizationManifest");
  // The same type goes in under two keys. The first insert copies the string and the second moves
  // it, so swapping these lines would store a moved-from value under PersonalizedImageType.
  request.insert("PersonalizedImageType", image_type);
  request.insert("ImageType", std::move(image_type));
  request.insert("ImageSignature", platform::Bytes(signature.begin(), signature.end()));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The manifest comes back under the same key that carried the digest in the request, so
  // ImageSignature means different things in the two directions.
  const auto* manifest = reply->find("ImageSignature");
  if (manifest && manifest->as_data()) co_return *manifest->as_data();
  co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NotFound));
}

// Works in two rounds: announce the type, size and signature and wait for ReceiveBytesAck, then
// send the raw bytes and wait for Complete. No image byte leaves before the acknowledgement. The
// caller must keep the image buffer alive until this finishes, because it is sent from the view
// without a copy.
asio::awaitable<Result<void>> ImageMounter::upload_image_with_progress(std::string image_type, platform::ByteSpan image,
                                                                       platform::ByteSpan signature,
                                                                       Progress callback) {
  Dictionary request;
  request.insert("Command", "ReceiveBytes");
  request.insert("ImageType", std::move(image_type));
  // The raw bytes that follow have no framing added here, so this size has to match the span that
  // is sent later.
  request.insert("ImageSize", static_cast<std::uint64_t>(image.size()));
  request.insert("ImageSignature", platform::Bytes(signature.begin(), signature.end()));
  auto ack = co_await exchange(std::move(request));
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  // The pointer refers into the reply dictionary, so ack must outlive each use of status,
  // including the log call below.
  const auto* status = status_of(*ack);
  if (!status) co_return std::unexpected(core::CorvexError::unexpected_response("missing Status in ReceiveBytes response"));
  if (*status != "ReceiveBytesAck") {
    TOV_ERROR(kTarget, "Received bad response to SendBytes", {"status", platform::text::quoted(*status)});
    co_return std::unexpected(core::CorvexError::unexpected_response("expected ReceiveBytesAck Status in upload response"));
  }
  TOV_DEBUG(kTarget, "Sending image bytes");

  // The raw transfer bypasses exchange and its check, so the connection is tested again before it
  // is dereferenced.
  if (!connection_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  // One deadline covers both sending the bytes and waiting for the final reply, so upload_timeout
  // has to allow for the whole image.
  auto outcome = co_await within(options_.upload_timeout, raw_then_read(*connection_, image, std::move(callback)));
  if (!outcome) {
    // The cancelled transfer may have stopped partway through the image. A new command on this
    // stream could then be taken for image data, so the stream is given up.
    connection_.reset();
    co_return std::unexpected(timed_out("image upload", options_.upload_timeout));
  }
  // Two layers are unwrapped: the empty optional above meant the deadline, while an error in here
  // comes from sending or reading and keeps its own kind.
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  // Points status at the second reply; from here on outcome is the object that must stay alive.
  status = status_of(**outcome);
  if (!status) co_return std::unexpected(core::CorvexError::unexpected_response("missing Status after image upload"));
  if (*status != "Complete") {
    TOV_ERROR(kTarget, "Image send failure", {"status", platform::text::quoted(*status)});
    co_return std::unexpected(core::CorvexError::unexpected_response("expected Complete Status after image upload"));
  }
  co_return Result<void>{};
}

// Mounts by type and signature alone; no image bytes are sent, so the upload has to come first.
// mount_personalized_with_callback passes the same type and manifest to both calls.
asio::awaitable<Result<void>> ImageMounter::mount_image(std::string image_type, platform::ByteSpan signature,
                                                        std::optional<platform::ByteSpan> trust_cache,
                                                        std::optional<plist::Value> info_plist) {
  Dictionary request;
  request.insert("Command", "MountImage");
  request.insert("ImageType", std::move(image_type));
  request.insert("ImageSignature", platform::Bytes(signature.begin(), signature.end()));
  // Absent optional arguments leave their keys out of the request altogether. A trust cache that
  // is present but empty is still sent, as empty data.
  if (trust_cache) request.insert("ImageTrustCache", platform::Bytes(trust_cache->begin(), trust_cache->end()));
  if (info_plist) request.insert("ImageInfoPlist", std::move(*info_plist));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* status = status_of(*reply);
  if (!status) co_return std::unexpected(core::CorvexError::unexpected_response("missing Status in MountImage response"));
  if (*status != "Complete") {
    TOV_ERROR(kTarget, "Image send failure", {"status", platform::text::quoted(*status)});
    co_return std::unexpected(core::CorvexError::unexpected_response("expected Complete Status in MountImage response"));
  }
  co_return Result<void>{};
}

// Builds a signing request from three sources: identifiers and a nonce read from the phone, the
// matching entry of the build manifest, and the chip id given by the caller. Both phone queries
// use exchange, so a live connection is needed. Any missing piece ends the call before the signing
// server is contacted.
asio::awaitable<Result<platform::Bytes>> ImageMounter::get_manifest_from_tss(const Dictionary& build_manifest,
                                                                             std::uint64_t unique_chip_id) {
  tss::TSSRequest request;

  Dictionary query;
  query.insert("Command", "QueryPersonalizationIdentifiers");
  auto reply = co_await exchange(std::move(query));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* identifiers_value = reply->find("PersonalizationIdentifiers");
  const auto* identifiers = identifiers_value ? identifiers_value->as_dict() : nullptr;
  if (!identifiers) {
    co_return std::unexpected(
        core::CorvexError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
  }
  request.add_ap_personalization_identifiers(*identifiers);
  // Board and chip id are read separately because they are used twice below: as tags in the
  // request and to choose the build identity.
  auto board_id = identifier(*identifiers, "BoardId");
  if (!board_id) co_return std::unexpected(std::move(board_id.error()));
  auto chip_id = identifier(*identifiers, "ChipID");
  if (!chip_id) co_return std::unexpected(std::move(chip_id.error()));
  request.set_ap_img4_ticket(true);
  request.set_bb_ticket(true);

  Dictionary nonce_query;
  nonce_query.insert("Command", "QueryNonce");
  // The nonce is asked for under the developer disk image type, the same type used for the
  // manifest query, while upload and mount use kPersonalized.
  nonce_query.insert("PersonalizedImageType", std::string(kDeveloperDiskImage));
  auto nonce_reply = co_await exchange(std::move(nonce_query));
  if (!nonce_reply) co_return std::unexpected(std::move(nonce_reply.error()));
  const auto* nonce = nonce_reply->find("PersonalizationNonce");
  if (!nonce || !nonce->as_data()) {
    co_return std::unexpected(core::CorvexError::unexpected_response("missing PersonalizationNonce data in response"));
  }
  request.add_common_tags(*board_id, *chip_id, unique_chip_id, *nonce->as_data(),
                          platform::Bytes(kSepNonceBytes, std::byte{0}));

  auto identity = tss::select_build_identity(build_manifest, *board_id, *chip_id, std::nullopt);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  Dictionary parameters;
  parameters.insert("ApProductionMode", true);
  parameters.insert("ApSecurityMode", true);
  parameters.insert("ApSupportsImg4", true);

  // The trust cache entry's rules apply to every trusted entry.
  static const plist::Array kNoRules;
  // Starts at an empty list so that rules is never null. The lookup goes Manifest,
  // LoadableTrustCache, Info, RestoreRequestRules; if one level is missing or has the wrong type,
  // the empty list stays and the request is still made.
  const plist::Array* rules = &kNoRules;
  if (const auto* manifest = (*identity)->find("Manifest"); manifest && manifest->as_dict()) {
    if (const auto* cache = manifest->find("LoadableTrustCache"); cache && cache->as_dict()) {
      if (const auto* info = cache->find("Info"); info && info->as_dict()) {
        if (const auto* list = info->find("RestoreRequestRules"); list && list->as_array()) rules = list->as_array();
      }
    }
  }
  if (auto populated = request.populate_from_manifest(**identity, parameters, rules); !populated) {
    co_return std::unexpected(std::move(populated.error()));
  }

  auto answer = co_await request.send(options_.signing_server);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* dict = answer->as_dict();
  if (!dict) {
    TOV_WARN(kTarget, "Apple returned a non-dictionary plist");
    co_return std::unexpected(core::CorvexError::unexpected_response("TSS response is not a dictionary"));
  }
  co_return tss::extract_img4_ticket(*dict);
}

// The provider and the three byte views are not copied, so they must outlive the awaitable. The
// provider, the build manifest and the chip id matter only when the phone yields no manifest; a
// malformed build manifest goes unnoticed otherwise.
asio::awaitable<Result<void>> ImageMounter::mount_personalized_with_callback(
    const provider::CorvexProvider& provider, platform::ByteSpan image, platform::ByteSpan trust_cache,
    platform::ByteSpan build_manifest, std::optional<plist::Value> info_plist, std::uint64_t unique_chip_id,
    Progress callback) {
  const auto digest = sha384(image);
  platform::Bytes manifest;
  // Every failure leads to the fallback, not just NotFound: a timeout or a broken stream also ends
  // in a reconnect and a signing request.
  if (auto held = co_await query_personalization_manifest(std::string(kDeveloperDiskImage), digest)) {
    manifest = std::move(*held);
  } else {
    TOV_DEBUG(kTarget, "no manifest on the phone, asking the signing server", {"error", held.error().debug()});
    // The old stream is dropped before the new one is opened. If connecting fails, connection_
    // stays empty and later calls report NoEstablishedConnection.
    connection_.reset();
    auto fresh = co_await connect(provider, options_);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // Takes just the stream out of the temporary mounter; this object keeps its own options, and
    // the temporary was given a copy of them.
    connection_ = std::move(fresh->connection_);

    auto parsed = plist::parse(build_manifest);
    if (!parsed) co_return std::unexpected(core::CorvexError::plist(parsed.error().describe()));
    const auto* dict = parsed->as_dict();
    if (!dict) co_return std::unexpected(core::CorvexError::plist("the build manifest is not a dictionary"));
    auto ticket = co_await get_manifest_from_tss(*dict, unique_chip_id);
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
    manifest = std::move(*ticket);
  }

  TOV_DEBUG(kTarget, "Uploading image");
  // The manifest serves as the signature here and again in mount_image, so it must not be moved
  // into this call. Mounting is attempted only after the phone has confirmed the upload.
  if (auto uploaded =
          co_await upload_image_with_progress(std::string(kPersonalized), image, manifest, std::move(callback));
      !uploaded) {
    co_return std::unexpected(std::move(uploaded.error()));
  }
  TOV_DEBUG(kTarget, "Mounting image");
  co_return co_await mount_image(std::string(kPersonalized), manifest, trust_cache, std::move(info_plist));
}

// The same sequence without progress reports: a null callback is passed on. The lifetime rules for
// the provider and the buffers apply here too.
asio::awaitable<Result<void>> ImageMounter::mount_personalized(const provider::CorvexProvider& provider, platform::ByteSpan image,
                                                               platform::ByteSpan trust_cache,
                                                               platform::ByteSpan build_manifest,
                                                               std::optional<plist::Value> info_plist,
                                                               std::uint64_t unique_chip_id) {
  co_return co_await mount_personalized_with_callback(provider, image, trust_cache, build_manifest,
                                                      std::move(info_plist), unique_chip_id, nullptr);
}

}  // namespace corvex::mobile_image_mounter
