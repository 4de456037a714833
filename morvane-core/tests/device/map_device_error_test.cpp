/*
 * Checks the translation of device-library errors into core errors, and how their cause is
 * recorded for diagnosis. A table pins the errors that have a dedicated core meaning together with
 * some near misses. A sweep over the remaining kinds then checks that each is kept whole inside a
 * transient Device error. The last test runs the mapping in coroutines, since a cause is recorded
 * only when the caller notes it inside a capture scope.
 */
#include "morvane_core/device/map_device_error.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/observe/scope.hpp"

namespace morvane_core::device {
namespace {

using corvex::core::CorvexError;
using error::ErrorReport;
using error::MorvaneError;
using K = CorvexError::Kind;

// Pairs the expected core error with the report kind, so a changed report name is caught even when
// the mapping itself is still right.
struct MapCase {
  const char* name;
  CorvexError input;
  MorvaneError expected;
  const char* report_kind;
};

std::vector<MapCase> map_cases() {
  // This kind of error carries free text, so the wording is all that sets a missing pairing record
  // apart from other unexpected responses. One added space is enough to make it an ordinary device
  // error.
  const std::string missing = "missing PairRecordData in pair record response";
  return {
      {"missing_pair_record", CorvexError::unexpected_response(missing), MorvaneError::not_paired(), "not_paired"},
      // Only the exact text means "no pairing record".
      {"missing_pair_record_trailing_space", CorvexError::unexpected_response(missing + " "),
       MorvaneError::device(CorvexError::unexpected_response(missing + " ")), "device_error"},
      {"other_unexpected_response", CorvexError::unexpected_response("missing Value in GetValue response"),
       MorvaneError::device(CorvexError::unexpected_response("missing Value in GetValue response")), "device_error"},
      {"invalid_host_id", CorvexError(K::InvalidHostID), MorvaneError::not_paired(), "not_paired"},
      {"user_denied_pairing", CorvexError(K::UserDeniedPairing), MorvaneError::not_paired(), "not_paired"},
      {"device_not_found", CorvexError(K::DeviceNotFound), MorvaneError::no_device(), "no_device"},
      {"device_locked", CorvexError(K::DeviceLocked), MorvaneError::device_locked(), "device_locked"},
      {"password_protected", CorvexError(K::PasswordProtected), MorvaneError::device_locked(), "device_locked"},
      {"developer_mode_not_enabled", CorvexError(K::DeveloperModeNotEnabled), MorvaneError::developer_mode_disabled(),
       "devmode_disabled"},
      {"pairing_dialog_pending", CorvexError(K::PairingDialogResponsePending), MorvaneError::developer_mode_pending(),
       "devmode_pending"},
      {"socket", CorvexError::socket(corvex::core::IoError::early_eof()),
       MorvaneError::device(CorvexError::socket(corvex::core::IoError::early_eof())), "device_error"},
      {"timeout", CorvexError(K::Timeout), MorvaneError::device(CorvexError(K::Timeout)), "device_error"},
      {"image_not_mounted", CorvexError(K::ImageNotMounted), MorvaneError::device(CorvexError(K::ImageNotMounted)),
       "device_error"},
      {"usbmuxd_bad_device", CorvexError(corvex::core::UsbmuxdError(corvex::core::UsbmuxdError::Kind::BadDevice)),
       MorvaneError::device(CorvexError(corvex::core::UsbmuxdError(corvex::core::UsbmuxdError::Kind::BadDevice))),
       "device_error"},
  };
}

TEST(MapDeviceErrorTest, Table) {
  for (const auto& c : map_cases()) {
    SCOPED_TRACE(c.name);
    MorvaneError mapped = map_device_error(c.input);
    // Compares whole errors, so for device_error rows the wrapped original has to match as well as
    // the kind.
    EXPECT_EQ(mapped, c.expected) << mapped.debug();
    EXPECT_EQ(ErrorReport::from(mapped).kind, c.report_kind);
  }
}

TEST(MapDeviceErrorTest, EveryKindWithoutARowBecomesTransientDevice) {
  // Kinds with a dedicated core error; every other kind must be kept whole.
  const K dedicated[] = {
      K::UnexpectedResponse, K::InvalidHostID,     K::UserDeniedPairing,       K::DeviceNotFound,
      K::DeviceLocked,       K::PasswordProtected, K::DeveloperModeNotEnabled, K::PairingDialogResponsePending};
  // Walks the numeric values up to kind_count instead of a written list, so a kind added to the
  // library is swept in without a change here.
  for (std::size_t i = 0; i < CorvexError::kind_count; ++i) {
    auto kind = static_cast<K>(i);
    // UnexpectedResponse is skipped as well, although most of its texts stay device errors; the
    // table covers both outcomes.
    if (std::find(std::begin(dedicated), std::end(dedicated), kind) != std::end(dedicated)) continue;
    std::optional<CorvexError> input;
    // Kinds that carry data are built through their own factories with sample contents, giving the
    // equality check below something to lose. The values themselves don't matter.
    switch (kind) {
      case K::Socket: input = CorvexError::socket(corvex::core::IoError::early_eof()); break;
      case K::PemParseFailed:
      case K::Tls:
      case K::TlsBuilderFailed:
      case K::Plist:
      case K::Utf8:
      case K::Json:
      case K::AddrParseError:
      case K::Http: input = CorvexError::wrapping(kind, "cause"); break;
      case K::UnknownErrorType: input = CorvexError::unknown_error_type("Weird"); break;
      case K::InternalError: input = CorvexError::internal_error("detail"); break;
      case K::NotEnoughBytes: input = CorvexError::not_enough_bytes(3, 8); break;
      case K::FfiBufferTooSmall: input = CorvexError::ffi_buffer_too_small(16, 4); break;
      case K::Heartbeat: input = CorvexError(corvex::core::HeartbeatError(corvex::core::HeartbeatError::Kind::Timeout)); break;
      case K::CdTunnel: input = CorvexError(corvex::core::CdTunnelError(corvex::core::CdTunnelError::Kind::SizeMismatch)); break;
      case K::Usbmuxd:
        input = CorvexError(corvex::core::UsbmuxdError(corvex::core::UsbmuxdError::Kind::BadCommand));
        break;
      case K::Xpc: input = CorvexError(corvex::core::XpcError(corvex::core::XpcError::Kind::MalformedXpc)); break;
      case K::Dvt: input = CorvexError(corvex::core::DvtError::unknown_channel(5)); break;
      // Kinds without a case of their own are built from the kind alone.
      default: input = CorvexError(kind); break;
    }
    SCOPED_TRACE(input->debug());
    MorvaneError mapped = map_device_error(*input);
    // Has to be fatal, because the next check dereferences the wrapped error, which is there for a
    // Device error.
    ASSERT_EQ(mapped.kind(), MorvaneError::Kind::Device);
    // Full equality shows that the payload survived, for instance both numbers of
    // not_enough_bytes(3, 8).
    EXPECT_EQ(*morvane_core::device::device_error(mapped), *input);
    EXPECT_EQ(mapped.message(), input->message());
    ErrorReport report = ErrorReport::from(mapped);
    EXPECT_EQ(report.kind, "device_error");
    // Being transient matters to callers that choose between trying again and giving up.
    EXPECT_TRUE(report.transient);
  }
}

// The converting caller notes the cause (observe::noted); the conversion
// itself records nothing, inside a scope or out.
TEST(MapDeviceErrorTest, NotesTheCauseOnlyInsideAScope) {
  asio::io_context io;
  // Runs one coroutine to completion on this thread and returns its captured result, so the checks
  // can be written as ordinary sequential code.
  auto run = [&io](asio::awaitable<observe::Captured<MorvaneError>> work) {
    // co_spawn wants a default-constructible result.
    auto boxed = [](asio::awaitable<observe::Captured<MorvaneError>> w)
        -> asio::awaitable<std::optional<observe::Captured<MorvaneError>>> { co_return co_await std::move(w); };
    auto future = asio::co_spawn(io, boxed(std::move(work)), asio::use_future);
    // An io_context that has run out of work stays stopped, and a later run would return at once.
    // Without the restart, the second call would leave its coroutine unstarted and then wait
    // forever on the future.
    io.restart();
    io.run();
    // The work has finished by now, so this doesn't block; an exception thrown in the coroutine
    // surfaces here.
    return *future.get();
  };

  auto mapper = [](CorvexError e) -> asio::awaitable<MorvaneError> {
    // The cause is noted before the conversion, while the original error is still at hand.
    co_return map_device_error(observe::noted(std::move(e)));
  };
  // The same conversion without the note. It is the control case: a cause found here could only
  // have come from the mapper itself.
  auto silent = [](CorvexError e) -> asio::awaitable<MorvaneError> { co_return map_device_error(std::move(e)); };
  EXPECT_EQ(run(observe::capture(silent(CorvexError(K::PasswordProtected)))).shelf.cause, std::nullopt);

  auto inside = run(observe::capture(mapper(CorvexError(K::PasswordProtected))));
  EXPECT_EQ(inside.value, MorvaneError::device_locked());
  // The mapped value alone can't tell PasswordProtected from DeviceLocked, since both become
  // device_locked. The recorded cause keeps that difference.
  EXPECT_EQ(inside.shelf.cause, std::optional<std::string>("PasswordProtected"));

  auto with_payload = run(observe::capture(mapper(CorvexError::unexpected_response("odd"))));
  // For an error that carries text the cause includes it in quotes, not just the name of the kind.
  EXPECT_EQ(with_payload.shelf.cause, std::optional<std::string>(R"(UnexpectedResponse("odd"))"));

  // Outside any scope: mapped the same, nothing recorded anywhere.
  EXPECT_EQ(map_device_error(observe::noted(CorvexError(K::PasswordProtected))), MorvaneError::device_locked());
  // Also shows that the captures above left nothing behind once their scopes had ended.
  EXPECT_EQ(observe::snapshot(), observe::Shelf{});
}

}  // namespace
}  // namespace morvane_core::device
