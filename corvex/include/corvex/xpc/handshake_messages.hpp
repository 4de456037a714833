// The fixed messages and frames of the service-discovery set-up exchange.
//
// The discovery client writes, in order: the connection preface; SETTINGS
// (`handshake_settings`) and a connection WINDOW_UPDATE of
// `kHandshakeWindowIncrement` on stream 0; HEADERS for the root stream; the
// root set-up message; HEADERS for the reply stream; the reply-stream
// message; the "weird flags" message on the root stream; and the device
// handshake. Every message carries identifier `kOutgoingMessageId`. These
// builders are pure; the client does the writing.
#pragma once

#include <cstdint>
#include <vector>

#include "corvex/xpc/format.hpp"
#include "corvex/xpc/http2_frame.hpp"

namespace corvex::xpc {

inline constexpr std::uint32_t kRootStream = 1;
inline constexpr std::uint32_t kReplyStream = 3;
inline constexpr std::uint64_t kOutgoingMessageId = 1;

// Added to the protocol's initial 65,535 this makes the connection's receive
// window 1,048,576, the window the settings give each stream.
inline constexpr std::uint32_t kHandshakeWindowIncrement = 983041;

// MaxConcurrentStreams 100, InitialWindowSize 1,048,576.
[[nodiscard]] std::vector<http2::Setting> handshake_settings();

// Root stream: flags AlwaysSet, an empty dictionary as body (44 bytes).
[[nodiscard]] XPCMessage root_setup_message();
// Reply stream: flags AlwaysSet | InitHandshake, no body (24 bytes).
[[nodiscard]] XPCMessage reply_setup_message();
// Root stream: flags AlwaysSet and the unnamed bit 0x200, no body (24 bytes).
[[nodiscard]] XPCMessage weird_flags_message();

// A message carrying `object`: flags AlwaysSet | DataFlag, plus WantingReply
// when a reply is expected.
[[nodiscard]] XPCMessage object_message(XPCObject object, bool expects_reply);

// The device handshake dictionary: MessageType "Handshake",
// MessagingProtocolVersion 7, the given UUID (a fresh random version-4 UUID
// per handshake, made by the caller), Properties {RemoteXPCVersionFlags
// 0x100000000000006, SensitivePropertiesVisible true}, Services {}.
// Sent with `object_message(.., false)` it encodes to 264 bytes.
[[nodiscard]] XPCObject device_handshake(const XPCUuid& uuid);

}  // namespace corvex::xpc
