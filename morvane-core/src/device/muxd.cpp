/*
 * Asks the usbmuxd multiplexer which phones are connected, reads each phone's details over
 * lockdown and makes a provider for a chosen phone. A listing describes the phones one after
 * another, each with its own deadline and capture, so one that fails or hangs becomes a
 * placeholder plus a failure record and the rest are still listed. Listing, pair-record lookup and
 * provider lookup each open their own multiplexer connection. Failing to connect gives
 * muxd_unavailable, while errors from the phone's side go through map_device_error.
 */
#include "morvane_core/device/muxd.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/lockdown/lockdown.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/observe/scope.hpp"
#include "platform/log/log.hpp"

namespace morvane_core::device {
namespace {

using error::MorvaneError;
constexpr std::string_view kLog = "morvane_core::device";

// The multiplexer's reply to ReadPairRecord for a phone it holds no record
// of, as the device link reports it.
constexpr std::string_view kMissingPairRecord = "missing PairRecordData in pair record response";

// A lockdown value as text: only a string answer counts; a failed read or
// another kind of answer is the empty text, and the caller reads on.
asio::awaitable<std::string> read_text(corvex::lockdown::LockdownClient& lockdown, std::string key) {
  auto value = co_await lockdown.get_value(std::move(key), std::nullopt);
  if (value) {
    if (const std::string* text = value->as_string()) co_return *text;
  }
  co_return std::string();
}

// `describe` raced against the per-phone deadline. Runs inside the phone's
// capture, so a time-out still leaves the steps reached on the shelf.
asio::awaitable<std::expected<DeviceInfo, MorvaneError>> describe_with_deadline(const Muxd& muxd,
                                                                                corvex::usbmuxd::UsbmuxdDevice device) {
  using namespace asio::experimental::awaitable_operators;
  // A steady timer isn't affected by changes to the system clock.
  asio::steady_timer deadline(co_await asio::this_coro::executor, muxd.describe_timeout());
  auto outcome = co_await (muxd.describe(std::move(device)) || deadline.async_wait(asio::use_awaitable));
  // Index 0 means describe finished first, whether with details or with an error; otherwise the
  // deadline passed.
  if (auto* described = std::get_if<0>(&outcome)) co_return std::move(*described);
  // The describe was cancelled at its pending device call; the phone is
  // reported like any other phone that could not be read.
  co_return std::unexpected(map_device_error(observe::noted(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout))));
}

}  // namespace

// Chooses the reason shown on a placeholder entry. TrustPending comes from DeveloperModePending
// because map_device_error turns a pairing dialog still awaiting its answer into that kind. A
// time-out has no case of its own and ends as Unreadable.
Unavailable unavailable_for(const MorvaneError& error) {
  switch (error.kind()) {
    case MorvaneError::Kind::NotPaired: return Unavailable::NotTrusted;
    case MorvaneError::Kind::DeviceLocked: return Unavailable::Locked;
    case MorvaneError::Kind::DeveloperModePending: return Unavailable::TrustPending;
    case MorvaneError::Kind::UnsupportedIos: return Unavailable::UnsupportedIos;
    default: return Unavailable::Unreadable;
  }
}

// Falls back to the default Unix socket, without an error, when the environment yields no address.
Muxd Muxd::from_env() {
  auto addr = corvex::usbmuxd::UsbmuxdAddr::from_env_var();
  return Muxd(addr ? std::move(*addr) : corvex::usbmuxd::UsbmuxdAddr::default_unix());
}

// The link's error is wrapped directly rather than mapped, so the user is told about the service
// and not about a phone.
asio::awaitable<std::expected<corvex::usbmuxd::UsbmuxdConnection, MorvaneError>> Muxd::connect() const {
  auto connection = co_await addr_.connect(0);
  if (!connection) co_return std::unexpected(MorvaneError::muxd_unavailable(std::move(connection.error())));
  co_return std::move(*connection);
}

// Fails only when the multiplexer can't be reached or won't list; an empty list is a success. Each
// listed device gives one entry in devices, and each failed one also an entry in failures: three
// phones with one locked give three and one. As phones are read in turn, a 5 second time-out and
// three hung phones would take about 15 seconds.
asio::awaitable<std::expected<Listing, MorvaneError>> Muxd::list_detailed() const {
  auto connection = co_await connect();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto listed = co_await connection->get_devices();
  if (!listed) co_return std::unexpected(MorvaneError::muxd_unavailable(std::move(listed.error())));

  Listing listing;
  for (const corvex::usbmuxd::UsbmuxdDevice& device : *listed) {
    auto captured = co_await observe::capture(describe_with_deadline(*this, device));
    if (captured.value) {
      listing.devices.push_back(std::move(*captured.value));
      continue;
    }
    // This refers into captured.value, so moving the shelf out below leaves it valid for the
    // placeholder.
    const MorvaneError& e = captured.value.error();
    TOV_DEBUG(kLog, "listing device without details", {"udid", device.udid}, {"error", e.message()});
    listing.failures.push_back(ReadFailure{
        .udid = device.udid,
        .message = e.message(),
        .detail = e.with_causes(),
        .breadcrumbs = std::move(captured.shelf),
        .kind = error::ErrorReport::from(e).kind,
    });
    listing.devices.push_back(placeholder_info(device, unavailable_for(e)));
  }
  co_return listing;
}

// Reads one phone's details and decides whether it can be used. A missing name becomes "iPhone"
// and a missing product type leaves the model empty, but the version is required, since support is
// judged by it. The device is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<std::expected<DeviceInfo, MorvaneError>> Muxd::describe(corvex::usbmuxd::UsbmuxdDevice device) const {
  observe::enter(observe::Step::Service);
  observe::enter(observe::Step::Listed);
  // Entered before the connect, so a failure or time-out there still has this step recorded.
  observe::enter(observe::Step::Lockdown);

  auto provider = device.to_provider(addr_, std::string(corvex::provider::kClientLabel));
  auto lockdown = co_await corvex::lockdown::LockdownClient::connect(provider);
  if (!lockdown) co_return std::unexpected(map_device_error(observe::noted(std::move(lockdown.error()))));

  std::string name = co_await read_text(*lockdown, "DeviceName");
  std::string product_type = co_await read_text(*lockdown, "ProductType");
  std::string product_version = co_await read_text(*lockdown, "ProductVersion");

  auto ios = IosVersion::parse(product_version);
  // Text that isn't a version is reported as unsupported iOS, quoting the text, or "unknown" when
  // the phone gave none.
  if (!ios) {
    co_return std::unexpected(
        MorvaneError::unsupported_ios(product_version.empty() ? "unknown" : product_version, std::string(kMinimumIos)));
  }

  DeviceInfo info;
  info.udid = device.udid;
  info.name = name.empty() ? "iPhone" : std::move(name);
  info.model = friendly_model(product_type);
  // Must come before the next line moves the version away.
  info.supported = *ios >= minimum_ios();
  info.ios = std::move(*ios);
  info.transport = transport_of(device);

  observe::enter(observe::Step::PairRecordLookup);
  // The order sets which reason wins: an old iOS on a network phone is UnsupportedIos, not
  // NetworkOnly. Only a supported phone on USB has its pair record looked up.
  if (!info.supported) {
    info.unavailable = Unavailable::UnsupportedIos;
  } else if (info.transport == Transport::Network) {
    info.unavailable = Unavailable::NetworkOnly;
  } else {
    auto held = co_await has_pair_record(device.udid);
    // A failed lookup drops the details read so far, and the listing then shows a placeholder. A
    // phone merely without a record keeps its details and is marked NotTrusted.
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!*held) info.unavailable = Unavailable::NotTrusted;
  }
  co_return info;
}

// Answers true or false for whether a record is held, and an error when that can't be told.
asio::awaitable<std::expected<bool, MorvaneError>> Muxd::has_pair_record(std::string udid) const {
  auto connection = co_await connect();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto record = co_await connection->get_pair_record(std::move(udid));
  if (record) co_return true;
  const corvex::core::CorvexError& e = record.error();
  // Tested before mapping, because map_device_error would turn this same reply into a not_paired
  // error and the caller would lose the phone's details.
  if (e.kind() == corvex::core::CorvexError::Kind::UnexpectedResponse && e.text() == kMissingPairRecord) co_return false;
  co_return std::unexpected(map_device_error(observe::noted(std::move(record.error()))));
}

// Looks the phone up in a fresh list, so one unplugged since the last listing gives device_gone.
// If the same UDID is listed twice, the first entry is used.
asio::awaitable<std::expected<corvex::provider::UsbmuxdProvider, MorvaneError>> Muxd::provider_for(
    std::string udid) const {
  auto connection = co_await connect();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto listed = co_await connection->get_devices();
  if (!listed) {
    // Mapping would make this no_device; the caller asked for one particular phone, so it is
    // reported as gone instead.
    if (listed.error().kind() == corvex::core::CorvexError::Kind::DeviceNotFound) {
      co_return std::unexpected(MorvaneError::device_gone(std::move(udid)));
    }
    co_return std::unexpected(map_device_error(observe::noted(std::move(listed.error()))));
  }
  for (const corvex::usbmuxd::UsbmuxdDevice& device : *listed) {
    if (device.udid == udid) co_return device.to_provider(addr_, std::string(corvex::provider::kClientLabel));
  }
  co_return std::unexpected(MorvaneError::device_gone(std::move(udid)));
}

}  // namespace morvane_core::device
