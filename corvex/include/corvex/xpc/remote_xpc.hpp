// Remote XPC: `RemoteXpcClient` frames remote XPC messages onto two HTTP/2
// streams of one connection: the root stream (1), which carries the set-up
// messages, our handshake and the phone's answer, and the reply stream (3),
// which carries one set-up message and is never read.
//
// Executor: everything runs on the calling task, which holds the stream
// exclusively; nothing is shared.
#pragma once


#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "corvex/xpc/http2_client.hpp"
#include "corvex/xpc/format.hpp"
#include "platform/plist/value.hpp"

namespace corvex::xpc {

class RemoteXpcClient {
 public:
  // Starts the HTTP/2 connection (the preface) over `stream`.
  [[nodiscard]] static asio::awaitable<std::expected<RemoteXpcClient, core::CorvexError>> create(core::BoxedReadWrite stream);

  RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
  RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;

  // The set-up exchange: settings and the connection window, the root stream
  // with an empty dictionary, the reply stream with the init-handshake flag,
  // and the root message with flags 0x201.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> do_handshake();

  // Encode `message` with identifier 1 and send it on the root / reply stream.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_root(const XPCMessage& message);
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_reply(const XPCMessage& message);
  // Sends `object` as a message body with flags AlwaysSet | DataFlag (plus
  // WantingReply when a reply is expected) on the root stream.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_object(XPCObject object, bool expects_reply);
  // Sends the device handshake (a fresh random version-4 UUID), no reply expected.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_device_handshake();

  // The next message on the root stream that has a body other than an empty
  // dictionary, converted into a property-list value. A message may span
  // several DATA frames and several may share one; bytes after a message stay
  // for the next call.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Value, core::CorvexError>> recv_root();

 private:
  explicit RemoteXpcClient(http2::Http2Client client) : client_(std::move(client)) {}

  http2::Http2Client client_;
  std::map<std::uint32_t, platform::Bytes> pending_;
  // Every message of the exchange carries identifier 1.
  std::uint64_t outgoing_id_ = 1;
};

// The one conversion of the XPC codec's error into the device error.
[[nodiscard]] core::CorvexError to_corvex_error(const FormatError& error);

}  // namespace corvex::xpc
