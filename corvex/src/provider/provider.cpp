/*
 * Reaches a device through the usbmuxd multiplexer, either to open a stream to a port or to fetch
 * its pairing record. Each operation opens its own multiplexer connection, and the provider holds
 * only the values needed to do so.
 */
#include "corvex/provider/provider.hpp"

#include <fmt/format.h>

#include "platform/text/quoted.hpp"

namespace corvex::provider {
namespace {

// The operations run as free coroutines over copies, so the awaitable a
// caller holds never refers back to the provider.
asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect_copy(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag,
                                                                 std::uint32_t device_id, std::string label,
                                                                 std::uint16_t port) {
  auto conn = co_await addr.connect(tag);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Called on an rvalue: the multiplexer connection is given up here and the stream to the device
  // port takes its place.
  co_return co_await std::move(*conn).connect_to_device(device_id, port, std::move(label));
}

asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> pairing_copy(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag,
                                                                      std::string udid) {
  auto conn = co_await addr.connect(tag);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The multiplexer connection closes when `conn` goes out of scope here.
  co_return co_await conn->get_pair_record(std::move(udid));
}

}  // namespace

asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> UsbmuxdProvider::connect(std::uint16_t port) const {
  // A plain function, not a coroutine: the members are copied during this call. As a coroutine it
  // would start later and read them through this, which may be gone by then.
  return connect_copy(addr_, tag_, device_id_, label_, port);
}

asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> UsbmuxdProvider::get_pairing_file() const {
  return pairing_copy(addr_, tag_, udid_);
}

std::string UsbmuxdProvider::debug() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {}, device_id: {}, label: {} }}", addr_.debug(), tag_,
                     platform::text::quoted(udid_), device_id_, platform::text::quoted(label_));
}

}  // namespace corvex::provider

namespace corvex::usbmuxd {

// Here device_id is passed twice, before and after the udid, so connections made by this provider
// are tagged with the device's own number.
provider::UsbmuxdProvider usbmuxd::UsbmuxdDevice::to_provider(usbmuxd::UsbmuxdAddr addr, std::string label) const {
  return provider::UsbmuxdProvider(std::move(addr), device_id, udid, device_id, std::move(label));
}

}  // namespace corvex::usbmuxd
