// The client of the computer's mobile-device multiplexer service.
//
// The multiplexer lists attached phones, hands out pairing records and
// connects a client socket to a TCP port on a phone. Its packets are a 16-byte
// little-endian header (size including the header, version 1, message type 8
// for property lists, a tag) followed by an XML property list. Replies are
// matched to requests by order only. After a successful Connect the socket
// carries no more packets: it becomes the byte pipe to the phone's port.
//
// Everything runs on the calling task; a connection carries one request at a
// time and belongs to the task that opened it. Module log targets:
// `corvex::usbmuxd` (packets, requests), `corvex::usbmuxd::des` (device list).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/pairing_file/pairing_file.hpp"
#include "corvex/core/read_write.hpp"
#include "platform/plist/value.hpp"

namespace corvex::provider {
class UsbmuxdProvider;
}

namespace corvex::usbmuxd {

// The multiplexer's default Unix socket.
inline constexpr std::string_view kDefaultSocketPath = "/var/run/usbmuxd";
// "ClientVersionString" of our requests: ten characters naming this library.
inline constexpr std::string_view kClientVersionString = "corvex-0.1";
// Replies are small (a device list, one pairing record of a few KiB); the cap
// stops a corrupt size field from allocating gigabytes.
inline constexpr std::size_t kMaxPacketBody = std::size_t{4} << 20;
inline constexpr std::size_t kHeaderSize = 16;

class UsbmuxdConnection;

// Where the multiplexer service listens.
class UsbmuxdAddr {
 public:
  struct UnixSocket {
    std::string path;
    friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
  };
  struct TcpSocket {
    asio::ip::tcp::endpoint endpoint;
    friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
  };

  UsbmuxdAddr(UnixSocket s) : where_(std::move(s)) {}  // NOLINT
  UsbmuxdAddr(TcpSocket s) : where_(std::move(s)) {}   // NOLINT
  [[nodiscard]] static UsbmuxdAddr default_unix() { return UnixSocket{std::string(kDefaultSocketPath)}; }

  // From `USBMUXD_SOCKET_ADDRESS`: unset (or not text) gives the default
  // socket; a value holding ":" is a numeric socket address ("a.b.c.d:port"
  // or "[v6]:port", never a host name) or `AddrParseError`; any other value
  // is a socket path, unchecked.
  [[nodiscard]] static std::expected<UsbmuxdAddr, core::CorvexError> from_env_var();
  // The same rules for a given value (null = unset).
  [[nodiscard]] static std::expected<UsbmuxdAddr, core::CorvexError> from_env_value(const char* value);

  [[nodiscard]] const UnixSocket* unix_socket() const { return std::get_if<UnixSocket>(&where_); }
  [[nodiscard]] const TcpSocket* tcp_socket() const { return std::get_if<TcpSocket>(&where_); }

  // Opens a connection whose packets carry `tag`. Failures are `Socket`.
  [[nodiscard]] asio::awaitable<std::expected<UsbmuxdConnection, core::CorvexError>> connect(std::uint32_t tag) const;

  [[nodiscard]] std::string debug() const;
  friend bool operator==(const UsbmuxdAddr&, const UsbmuxdAddr&) = default;

 private:
  std::variant<UnixSocket, TcpSocket> where_;
};

// How a phone is attached. Not the session's live-link record.
class Connection {
 public:
  enum class Kind : std::uint8_t { Usb, Network, Unknown };
  [[nodiscard]] static Connection usb() { return Connection(Kind::Usb, {}, {}); }
  [[nodiscard]] static Connection network(asio::ip::address address) { return Connection(Kind::Network, address, {}); }
  [[nodiscard]] static Connection unknown(std::string text) { return Connection(Kind::Unknown, {}, std::move(text)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The address of a Network attachment.
  [[nodiscard]] const asio::ip::address& address() const { return address_; }
  // The description of an Unknown attachment.
  [[nodiscard]] const std::string& text() const { return text_; }
  // "Usb", "Network(192.168.1.5)" or "Unknown(\"text\")".
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Connection&, const Connection&) = default;

 private:
  Connection(Kind kind, asio::ip::address address, std::string text)
      : kind_(kind), address_(address), text_(std::move(text)) {}
  Kind kind_;
  asio::ip::address address_;
  std::string text_;
};

// The ListDevices reply, as read from its dictionary.
struct DevicePropertiesResponse {
  std::string connection_type;                     // "ConnectionType"
  std::optional<platform::Bytes> network_address;  // "NetworkAddress"
  std::string serial_number;                       // "SerialNumber"
};
struct DeviceListResponse {
  std::uint32_t device_id = 0;  // "DeviceID"
  DevicePropertiesResponse properties;
};
struct ListDevicesResponse {
  std::vector<DeviceListResponse> device_list;  // "DeviceList"
};

// Reads the reply record; any missing or mistyped required key, or a
// "DeviceID" outside 32 bits, fails the whole reply as `Plist`.
[[nodiscard]] std::expected<ListDevicesResponse, core::CorvexError> parse_list_devices(
    const platform::plist::Dictionary& reply);

// Decodes "NetworkAddress" (a BSD socket-address structure: length byte,
// family byte, address further on; a structure starting with the family is
// accepted too). A structure of an unknown family is no failure: it gives an
// Unknown connection and a WARN.
[[nodiscard]] std::expected<Connection, core::CorvexError> decode_network_address(
    const std::optional<platform::Bytes>& address);

// One attached phone.
struct UsbmuxdDevice {
  Connection connection_type = Connection::usb();
  std::string udid;             // the entry's "SerialNumber"
  std::uint32_t device_id = 0;  // the multiplexer's handle, used by Connect

  [[nodiscard]] static std::expected<UsbmuxdDevice, core::CorvexError> try_from(const DeviceListResponse& entry);

  // A connection provider for this phone (defined with the providers; include
  // corvex/provider.hpp to call it). Its tag is the device id.
  [[nodiscard]] provider::UsbmuxdProvider to_provider(UsbmuxdAddr addr, std::string label) const;

  friend bool operator==(const UsbmuxdDevice&, const UsbmuxdDevice&) = default;
};

// The packet codec (pure).
struct PacketHeader {
  std::uint32_t size = 0;  // header included
  std::uint32_t version = 0;
  std::uint32_t message_type = 0;
  std::uint32_t tag = 0;
};
[[nodiscard]] PacketHeader parse_header(std::span<const std::byte, kHeaderSize> bytes);
// The body length a header announces; a size below 16 or a body above
// `kMaxPacketBody` is an `InvalidData` I/O error.
[[nodiscard]] std::expected<std::size_t, core::IoError> body_length(const PacketHeader& header);
// Parses a body (binary, XML or OpenStep text) whose top level must be a
// dictionary; anything else is `Plist`.
[[nodiscard]] std::expected<platform::plist::Dictionary, core::CorvexError> parse_body(platform::ByteSpan body);
// Header (version 1, type 8, `tag`) and XML body as one buffer.
[[nodiscard]] std::expected<platform::Bytes, core::CorvexError> encode_packet(const platform::plist::Dictionary& body,
                                                                        std::uint32_t tag);

// One open connection to the multiplexer.
class UsbmuxdConnection {
 public:
  UsbmuxdConnection(core::BoxedReadWrite socket, std::uint32_t tag) : socket_(std::move(socket)), tag_(tag) {}
  UsbmuxdConnection(UsbmuxdConnection&&) noexcept = default;
  UsbmuxdConnection& operator=(UsbmuxdConnection&&) noexcept = default;

  [[nodiscard]] std::uint32_t tag() const { return tag_; }

  // Sends one packet. I/O failures are `Socket`.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> write_plist(const platform::plist::Dictionary& body);
  // Receives one packet: `Socket` for I/O and size faults ("early eof",
  // invalid data), `Plist` for a body that is no dictionary.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> read_plist();

  // ListDevices. Entries that do not convert are left out (after a WARN).
  [[nodiscard]] asio::awaitable<std::expected<std::vector<UsbmuxdDevice>, core::CorvexError>> get_devices();
  // ReadPairRecord. A reply without data "PairRecordData" (the service's
  // refusal for an unknown udid among them) is `UnexpectedResponse`
  // "missing PairRecordData in pair record response".
  [[nodiscard]] asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> get_pair_record(std::string udid);
  // Connect. Consumes the connection: on success its socket becomes the
  // returned `Corvex`; on failure the socket is closed.
  [[nodiscard]] asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect_to_device(std::uint32_t device_id,
                                                                                      std::uint16_t port,
                                                                                      std::string label) &&;

 private:
  core::BoxedReadWrite socket_;
  std::uint32_t tag_;
};

}  // namespace corvex::usbmuxd

