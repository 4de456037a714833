// The client of the phone's instruments service hub: one DTX connection over
// one device stream.
//
// `RemoteServerClient` numbers and writes method calls, opens channels by
// identifier, and runs one connection task that reads every incoming message
// and routes it: to the caller waiting for that reply (matched by message
// identifier), to the handling of the hub's control messages on the root
// channel, or to the bounded queue of its channel. It also answers the hub's
// own channel requests.
//
// Executor and threads: the connection task runs on a strand of its own; it
// holds both halves of the device stream, so the stream is only ever touched
// from that strand (callers hand their bytes to its writer). Every public
// operation may be awaited from any task and returns its failure as a
// `CorvexError` value. Nothing here has a timer: a wait ends when its answer
// arrives, when the hub cancels the channel, or when the connection ends.
//
// Ownership: the client owns the connection task; destroying the client
// aborts it, which fails every wait still pending. `Channel`s share the
// connection's state and may outlive the client (their operations then fail
// with "remote server connection closed").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/dtx/decoder.hpp"
#include "corvex/dtx/message.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "platform/plist/value.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvex::dvt {

namespace detail {
class Shared;
}

using Arguments = std::vector<dtx::AuxValue>;

// The message type of a DTX reply that reports a failure; its payload is the
// archived NSError that describes it.
inline constexpr std::uint8_t kMsgTypeError = 4;

struct ClientLimits {
  // Messages kept per channel for a reader that has not taken them yet. The
  // location channel sees one answer per call; anything beyond a handful is
  // a hub talking to nobody, and the reader must never wait for a consumer,
  // so further messages are dropped (with a warning) rather than queued.
  std::size_t max_queued_messages = 64;
  // The same bound in bytes (message bodies), so 64 large messages cannot
  // pin a gigabyte.
  std::size_t max_queued_bytes = std::size_t{4} << 20;
  // Caps of the message decoder (fragment and message lengths).
  dtx::DecoderLimits decoder{};
};

// One channel of a connection: code 0 is the root channel, on which control
// messages travel; codes this side opens are positive, codes of channels the
// hub opens are the negation of the code it asked for. A cheap handle: copies
// address the same channel.
class Channel {
 public:
  [[nodiscard]] std::int32_t code() const { return code_; }

  // Writes one method call on this channel and returns once it is written;
  // it never waits for an answer, even when `expects_reply` is set (a caller
  // that wants one reads it with `read_message`). `method` is the selector.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> call_method(platform::plist::Value method,
                                                                             std::optional<Arguments> arguments,
                                                                             bool expects_reply) const;

  // Writes one method call with expects_reply set and waits for the message
  // that answers it: the hub's reply carrying this call's identifier. Other
  // messages meanwhile go to the channel's queue as usual. Fails with
  // "remote server connection closed" when the connection ends first, and
  // with `DvtError::UnknownChannel` when the hub cancels the channel first.
  [[nodiscard]] asio::awaitable<std::expected<dtx::Message, core::CorvexError>> call_method_with_reply(
      std::string method, std::optional<Arguments> arguments) const;

  // As `call_method_with_reply`, for a call the caller wrote itself into
  // `message` (see `dtx::MethodCallWriter`) with an identifier taken from
  // `next_identifier()` and this channel's code: the bytes go to the
  // connection's writer as they are.
  [[nodiscard]] asio::awaitable<std::expected<dtx::Message, core::CorvexError>> call_written_with_reply(
      std::uint32_t identifier, platform::Bytes message) const;

  // A fresh message identifier on this channel's connection.
  [[nodiscard]] std::uint32_t next_identifier() const;

  // The oldest queued message of the channel, waiting until one arrives.
  // Fails with `DvtError::UnknownChannel` (the code's absolute value) when
  // the channel has no queue or the hub cancels it while waiting, and with
  // "remote server connection closed" once the connection has ended and the
  // queue is empty.
  [[nodiscard]] asio::awaitable<std::expected<dtx::Message, core::CorvexError>> read_message() const;

  // The oldest queued message, if there is one, without waiting.
  [[nodiscard]] std::optional<dtx::Message> try_read_message() const;

 private:
  friend class RemoteServerClient;
  Channel(std::shared_ptr<detail::Shared> shared, std::int32_t code) : shared_(std::move(shared)), code_(code) {}

  std::shared_ptr<detail::Shared> shared_;
  std::int32_t code_;
};

class RemoteServerClient {
 public:
  // Takes the instruments stream and starts the connection task on a strand
  // over `executor`. Sends nothing.
  RemoteServerClient(asio::any_io_executor executor, core::BoxedReadWrite stream, ClientLimits limits = {});
  RemoteServerClient(RemoteServerClient&&) noexcept;
  RemoteServerClient& operator=(RemoteServerClient&&) noexcept;
  RemoteServerClient(const RemoteServerClient&) = delete;
  RemoteServerClient& operator=(const RemoteServerClient&) = delete;
  // Aborts the connection task.
  ~RemoteServerClient();

  // The root channel (code 0).
  [[nodiscard]] Channel root_channel() const;
  // A handle to the channel with `code`, whether or not it is open.
  [[nodiscard]] Channel channel(std::int32_t code) const;

  // Announces this side's capabilities (`local_capabilities`, archived) on
  // the root channel with "_notifyOfPublishedCapabilities:", as the hub
  // expects first on a new connection; returns once written (the hub sends
  // no answer).
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> announce_capabilities() const;

  // Asks the hub to open the service channel `identifier` and waits for its
  // acknowledgement. The channel's queue exists before the request is
  // written, so nothing the hub sends on it early is lost.
  [[nodiscard]] asio::awaitable<std::expected<Channel, core::CorvexError>> make_channel(std::string identifier);

  // Sends `method` on channel `code` with expects_reply set and waits for
  // the message that answers it (by identifier).
  [[nodiscard]] asio::awaitable<std::expected<dtx::Message, core::CorvexError>> call_method_with_reply(
      std::int32_t code, std::string method, std::optional<Arguments> arguments);

  // The oldest queued message of channel `code` (see `Channel::read_message`).
  [[nodiscard]] asio::awaitable<std::expected<dtx::Message, core::CorvexError>> read_message(std::int32_t code);

  // True once the connection has ended (the reader stopped).
  [[nodiscard]] bool is_closed() const;
  // Messages waiting on the queue of `code` (0 when it has none).
  [[nodiscard]] std::size_t queued_messages(std::int32_t code) const;
  // The last capabilities dictionary the hub announced.
  [[nodiscard]] std::optional<platform::plist::Value> remote_capabilities() const;

 private:
  std::shared_ptr<detail::Shared> shared_;
  platform::runtime::JoinHandle<void> task_;
};

// The service the phone lists for its instruments hub, the peer this client
// speaks to; its port comes from the tunnel's service discovery.
inline constexpr std::string_view kInstrumentsHubService = "com.apple.instruments.dtservicehub";

// The selector both sides announce their capabilities with.
inline constexpr std::string_view kCapabilitiesSelector = "_notifyOfPublishedCapabilities:";

// The capabilities this side announces right after connecting, as the
// argument of "_notifyOfPublishedCapabilities:" on the root channel:
// {"com.apple.private.DTXBlockCompression": 0, "com.apple.private.DTXConnection": 1}.
[[nodiscard]] platform::plist::Dictionary local_capabilities();

// The failure an answer reports, or nothing when it reports none. A reply of
// type `kMsgTypeError`, or one whose payload is an archived NSError, is a
// failure; its text is the error's localized description (else its domain and
// code). A text that names a known device refusal becomes that refusal's
// variant, any other text `UnknownErrorType` carrying it.
[[nodiscard]] std::optional<core::CorvexError> reply_error(const dtx::Message& reply);

// The one conversion of the DTX codec's error into the device error.
[[nodiscard]] core::CorvexError to_corvex_error(const dtx::DtxError& error);

// The error of every wait on a connection that has ended: a broken-pipe
// Socket error, "remote server connection closed".
[[nodiscard]] core::CorvexError connection_closed_error();

}  // namespace corvex::dvt
