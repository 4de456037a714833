/*
 * Pins what callers can observe of the error types: the order and names of the kinds, the message,
 * source and debug texts, and the translation of device strings and system codes into kinds. The
 * tests build error values directly and compare the results, so they need neither a device nor an
 * event loop. Errors of the lower layers are wrapped inside a CorvexError, and the expectations
 * fix how much of the inner error shows through each accessor. The device mapping is driven by a
 * table of rows, which also settles which rule wins when several could match.
 */
#include "corvex/core/errors.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

using K = core::CorvexError::Kind;

// The core maps device errors by position, so the order is part of the contract.
TEST(CorvexErrorTest, KindsKeepTheirOrder) {
  // The position in this list is the numeric value of the kind: Socket is 0, PemParseFailed 1, Tls
  // 2. Inserting or moving a kind shifts the ones after it and fails the test.
  const char* names[] = {"Socket",
                         "PemParseFailed",
                         "Tls",
                         "TlsBuilderFailed",
                         "Timeout",
                         "Plist",
                         "Utf8",
                         "Utf8Error",
                         "Json",
                         "AddrParseError",
                         "NotEnoughBytes",
                         "IntegerOverflow",
                         "Http",
                         "UnexpectedResponse",
                         "GetProhibited",
                         "UnknownErrorType",
                         "InternalError",
                         "SessionInactive",
                         "InvalidHostID",
                         "NoEstablishedConnection",
                         "NotFound",
                         "ServiceNotFound",
                         "DeviceNotFound",
                         "DeviceLocked",
                         "DeveloperModeNotEnabled",
                         "UnsupportedWatchKey",
                         "MalformedCommand",
                         "CanceledByUser",
                         "BadBuildManifest",
                         "ImageNotMounted",
                         "PairingDialogResponsePending",
                         "UserDeniedPairing",
                         "PasswordProtected",
                         "FfiInvalidArg",
                         "FfiInvalidString",
                         "FfiBufferTooSmall",
                         "Heartbeat",
                         "CdTunnel",
                         "Usbmuxd",
                         "Xpc",
                         "Dvt"};
  // Fatal, because the loop indexes names up to kind_count and would run past the array if the
  // list were shorter. It also catches a kind added to the enum but not here.
  ASSERT_EQ(std::size(names), core::CorvexError::kind_count);
  for (std::size_t i = 0; i < core::CorvexError::kind_count; ++i) {
    EXPECT_EQ(core::CorvexError::kind_name(static_cast<K>(i)), names[i]) << i;
  }
}

TEST(CorvexErrorTest, MessagesWithPayloadPutTheirValuesInTheRightPlaces) {
  // Pairs a ready-made error with the exact message it must give.
  struct Row {
    core::CorvexError error;
    std::string message;
  };
  // Argument order and message order can differ: not_enough_bytes(3, 8) takes the count received
  // first but prints the expected 8 first, while ffi_buffer_too_small(16, 4) prints in argument
  // order. internal_error leaves its detail out of the message. DeviceLocked and PasswordProtected
  // have distinct wording, so the two must not be merged. Wrapped errors such as the usbmuxd ones
  // supply the message themselves, except the converter error, which shows just a general line.
  const Row rows[] = {
      {core::CorvexError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3"},
      {core::CorvexError::ffi_buffer_too_small(16, 4), "buffer passed is too small - needs 16, got 4"},
      {core::CorvexError::unexpected_response("a `b` {c}"), "unexpected response from device: a `b` {c}"},
      {core::CorvexError::unknown_error_type("Weird (x)"), "unknown error `Weird (x)` returned from device"},
      {core::CorvexError::internal_error("secret detail"), "internal error"},
      {core::CorvexError(K::DeviceLocked), "device locked"},
      {core::CorvexError(K::PasswordProtected), "device is locked"},
      {core::CorvexError::socket(core::IoError::early_eof()), "device socket io failed"},
      {core::CorvexError::plist("bad tag"), "io on plist"},
      {core::CorvexError(core::UsbmuxdError(core::UsbmuxdError::Kind::BadVersion)), "usb bad version"},
      {core::CorvexError(core::UsbmuxdError(core::UsbmuxdError::Kind::MissingField, "Number")),
       "request missing required field: Number"},
      {core::CorvexError(core::HeartbeatError(core::HeartbeatError::Kind::SleepyTime)), "device went to sleep"},
      {core::CorvexError(core::CdTunnelError(core::CdTunnelError::Kind::SizeMismatch)),
       "proclaimed packet size does not match actual size"},
      {core::CorvexError(core::XpcError::unknown_frame(10)), "unknown http frame type: 10"},
      {core::CorvexError(core::XpcError::http_go_away("bye")), "go away packet received: bye"},
      {core::CorvexError(core::DvtError::unknown_channel(7)), "unknown channel: 7"},
      {core::CorvexError(core::DvtError(keyed_archive::ConverterError(keyed_archive::ConverterError::Kind::InvalidObjectEncoding, std::uint64_t{9}))),
       "NSKeyedArchive error"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.error.message(), r.message) << r.error.debug();
}

TEST(CorvexErrorTest, SourceIsTheWrappedCauseOnly) {
  // source() returns the text of the wrapped cause. For kinds that merely carry a text of their
  // own, such as UnexpectedResponse, it is nullopt, because that text is a payload and not a
  // cause.
  EXPECT_EQ(core::CorvexError::socket(core::IoError::early_eof()).source(), "early eof");
  EXPECT_EQ(core::CorvexError::tls("handshake failure").source(), "handshake failure");
  EXPECT_EQ(core::CorvexError::unexpected_response("x").source(), std::nullopt);
  EXPECT_EQ(core::CorvexError::internal_error("x").source(), std::nullopt);
  // The converter error sits two levels down, inside a DvtError inside a CorvexError. Its detail,
  // including the 9, is reachable here because the outer message is only general.
  EXPECT_EQ(
      core::CorvexError(core::DvtError(keyed_archive::ConverterError(keyed_archive::ConverterError::Kind::InvalidObjectEncoding, std::uint64_t{9}))).source(),
      "Invalid object encoding (9). The data may be corrupt.");
  // A DvtError without an inner cause already gives its own text as the message, so there is
  // nothing left to report as a source.
  EXPECT_EQ(core::CorvexError(core::DvtError::unknown_channel(1)).source(), std::nullopt);
}

TEST(CorvexErrorTest, DebugNamesTheKindAndPayload) {
  // A kind without payload prints its bare name, and a payload follows in parentheses. Numbers
  // keep the argument order, so (3, 8) stays (3, 8) although the message turns it round, and a
  // wrapped I/O error is nested with its own kind.
  EXPECT_EQ(core::CorvexError::unexpected_response("x").debug(), "UnexpectedResponse(\"x\")");
  EXPECT_EQ(core::CorvexError(K::Timeout).debug(), "Timeout");
  EXPECT_EQ(core::CorvexError::not_enough_bytes(3, 8).debug(), "NotEnoughBytes(3, 8)");
  EXPECT_EQ(core::CorvexError::socket(core::IoError::early_eof()).debug(), "Socket(UnexpectedEof(\"early eof\"))");
  // Texts are quoted like every other debug text: control characters escaped, one line.
  EXPECT_EQ(core::CorvexError::unexpected_response(std::string("a\0b\n", 4)).debug(),
            R"(UnexpectedResponse("a\0b\n"))");
}

TEST(CorvexErrorTest, ConverterMessages) {
  using C = keyed_archive::ConverterError;
  // The key comes first and the expected type second; both end up quoted in the message.
  EXPECT_EQ(C::wrong_value_type("$top", "dict").message(), "Expected '$top' key to be a type of 'dict'");
  EXPECT_EQ(C(C::Kind::UnsupportedArchiver).message(), "Unsupported archiver. Only 'NSKeyedArchiver' is supported");
  EXPECT_EQ(C(C::Kind::UnsupportedArchiverVersion).message(),
            "Unsupported archiver version. Only '100000' is supported");
  // The payload here is a string, while the source test passes an integer to the same class. Both
  // are printed in parentheses.
  EXPECT_EQ(C(C::Kind::InvalidClassReference, std::string("k")).message(),
            "Invalid class reference (k). The data may be corrupt.");
}

// One input and its expected outcome. An empty kind means that no rule may match, and payload is
// the expected text(), which is empty for kinds that carry none. The name becomes part of the test
// name, so it must be unique and limited to letters, digits and underscores.
struct MapRow {
  const char* name;
  std::string text;
  std::optional<std::string> detail;
  std::optional<K> kind;
  std::string payload = {};
};

class DeviceErrorMapping : public ::testing::TestWithParam<MapRow> {};

TEST_P(DeviceErrorMapping, MapsTheTextTheFirstMatchingRuleNames) {
  const auto& row = GetParam();
  std::optional<std::string_view> detail;
  // The view points into the row, which the parameter keeps alive for the whole test. A missing
  // detail stays nullopt and is not turned into an empty string.
  if (row.detail) detail = *row.detail;
  auto got = core::CorvexError::from_device_error_type(row.text, detail);
  ASSERT_EQ(got.has_value(), row.kind.has_value());
  // Rows that expect no match are finished here, as there is no error to look into.
  if (!got) return;
  EXPECT_EQ(got->kind(), *row.kind);
  EXPECT_EQ(got->text(), row.payload);
}

// Short names must match exactly, so a trailing blank or lower case gives no result, whereas the
// developer mode and cancel phrases are found inside longer text. Cancellation is tried first and
// wins even where the other phrase stands earlier in the string. For InternalError the detail
// decides: the device map phrase gives ImageNotMounted, other text is kept, and no detail becomes
// "No context".
INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceErrorMapping,
    ::testing::Values(MapRow{"session_inactive", "SessionInactive", {}, K::SessionInactive},
                      MapRow{"trailing_blank_is_not_exact", "SessionInactive ", {}, std::nullopt},
                      MapRow{"lower_case_is_not_exact", "devicelocked", {}, std::nullopt},
                      MapRow{"each_exact_text", "PairingDialogResponsePending", {}, K::PairingDialogResponsePending},
                      MapRow{"password", "PasswordProtected", {}, K::PasswordProtected},
                      MapRow{"dev_mode_inside_longer_text",
                             "Error Domain=X Code=3 \"Developer mode is not enabled.\" UserInfo",
                             {},
                             K::DeveloperModeNotEnabled},
                      MapRow{"canceled_wins_over_dev_mode",
                             "Developer mode is not enabled. {NSDebugDescription=Canceled by user.}",
                             {},
                             K::CanceledByUser},
                      MapRow{"image_not_mounted", "InternalError",
                             "There is no matching entry in the device map for the image. more words",
                             K::ImageNotMounted},
                      MapRow{"internal_without_detail", "InternalError", {}, K::InternalError, "No context"},
                      MapRow{"internal_with_detail", "InternalError", "disk full", K::InternalError, "disk full"},
                      MapRow{"unknown", "SomethingNew", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IoErrorTest, SystemCodesKeepTheirKindAndMessage) {
  auto e = core::IoError::from_code(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.kind, core::IoError::Kind::ConnectionRefused);
  // Only checked for being present, since the wording of system messages differs between
  // platforms.
  EXPECT_FALSE(e.text.empty());
  EXPECT_EQ(core::IoError::from_code(std::make_error_code(std::errc::no_such_file_or_directory)).kind,
            core::IoError::Kind::NotFound);
}

}  // namespace
}  // namespace corvex
