// Connection providers: where service clients and the session engine get
// their connections to one phone.
//
// A provider opens a fresh connection to any TCP port of its phone, names the
// client to the phone's services and fetches the phone's pairing record. It
// holds no connection and no cache. Each asynchronous operation copies what
// it needs from the provider when it is called, so one provider can be shared
// by reference between tasks and used for several operations at once, and the
// returned awaitable does not refer to the provider afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/pairing_file/pairing_file.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"

namespace corvex::provider {

class CorvexProvider {
 public:
  virtual ~CorvexProvider() = default;

  // A new connection to `port` on the phone.
  [[nodiscard]] virtual asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect(std::uint16_t port) const = 0;
  // The client label the provider's connections carry.
  [[nodiscard]] virtual std::string label() const = 0;
  // The phone's pairing record.
  [[nodiscard]] virtual asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> get_pairing_file() const = 0;
  // A diagnostic rendering (no secrets).
  [[nodiscard]] virtual std::string debug() const = 0;
};

// The provider over the multiplexer service. Every `connect` and every
// `get_pairing_file` opens its own multiplexer connection; errors of the
// multiplexer client reach the caller unchanged and leave the provider as it
// was. Plain data: copyable, no state between calls.
class UsbmuxdProvider final : public CorvexProvider {
 public:
  UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label)
      : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

  [[nodiscard]] asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect(std::uint16_t port) const override;
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> get_pairing_file() const override;
  // "UsbmuxdProvider { addr: …, tag: …, udid: …, device_id: …, label: … }".
  [[nodiscard]] std::string debug() const override;

  [[nodiscard]] const usbmuxd::UsbmuxdAddr& addr() const { return addr_; }
  [[nodiscard]] std::uint32_t tag() const { return tag_; }
  [[nodiscard]] const std::string& udid() const { return udid_; }
  [[nodiscard]] std::uint32_t device_id() const { return device_id_; }

 private:
  usbmuxd::UsbmuxdAddr addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

// The client label every connection of this system carries.
inline constexpr std::string_view kClientLabel = "Tovrelanda";

}  // namespace corvex::provider
