/*
 * Builds the settings, opening messages and handshake object for a RemoteXPC connection; the
 * functions only construct values, so sending them, and in what order, is left to the caller.
 */
#include "corvex/xpc/handshake_messages.hpp"

namespace corvex::xpc {

std::vector<http2::Setting> handshake_settings() {
  return {http2::Setting::max_concurrent_streams(100), http2::Setting::initial_window_size(1048576)};
}

XPCMessage root_setup_message() {
  // An empty dictionary still counts as a body here, unlike the two messages below, which carry
  // none.
  return {std::nullopt, XPCObject(XPCDictionary{}), flags::always_set};
}

XPCMessage reply_setup_message() {
  return {std::nullopt, std::nullopt, flags::always_set | flags::init_handshake};
}

XPCMessage weird_flags_message() {
  return {std::nullopt, std::nullopt, flags::always_set | 0x200};
}

XPCMessage object_message(XPCObject object, bool expects_reply) {
  std::uint32_t f = flags::always_set | flags::data;
  // The reply flag is added to the data flag rather than replacing it, so a message with an object
  // keeps data set either way.
  if (expects_reply) f |= flags::wanting_reply;
  return {std::nullopt, std::move(object), f};
}

XPCObject device_handshake(const XPCUuid& uuid) {
  XPCDictionary properties;
  properties.insert("RemoteXPCVersionFlags", std::uint64_t{0x100000000000006});
  properties.insert("SensitivePropertiesVisible", true);
  XPCDictionary d;
  d.insert("MessageType", "Handshake");
  d.insert("MessagingProtocolVersion", std::uint64_t{7});
  d.insert("UUID", uuid);
  d.insert("Properties", std::move(properties));
  d.insert("Services", XPCDictionary{});
  return d;
}

}  // namespace corvex::xpc
