/*
 * Pins the exact texts, hints and JSON that the UI receives for core errors and road pack errors,
 * along with the cause chains and debug forms of MorvaneError. Two tables, one for core kinds and
 * one for pack errors, pair an error with its expected report; a test for each compares them with
 * ErrorReport::from, and the Linux advice test runs through both again. The core table is
 * positional, its row number being the error's kind index. Further tests cover escaping, member
 * order and conversion to JSON. The tables are built anew on each call, so the tests share no
 * state and may run in any order.
 */
#include "morvane_core/error/error_report.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvex/core/errors.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/pack.hpp"
#include "platform_words.hpp"

namespace morvane_core::error {
namespace {

using corvex::core::CorvexError;
using corvex::core::IoError;

// A socket error that has a cause of its own, for cases that need a chain: its message is "device
// socket io failed" and the cause below it is "Connection refused".
CorvexError refused() {
  return CorvexError::socket(IoError::with_kind(IoError::Kind::ConnectionRefused, "Connection refused"));
}

// The expected report for one error. The kind index is not stored, because the row's position in
// the table stands for it.
struct ReportCase {
  MorvaneError error;
  const char* kind;
  // Has to match both the error's own message() and the report's message, so the report may not
  // reword it.
  const char* message;
  const char* hint;
  // Checked on the error and on the report. It is true in three rows: device_gone, tunnel_failed
  // and device_error.
  bool transient;
};

// Every kind in kind order, with the report the UI must receive.
std::vector<ReportCase> report_cases() {
  // Row order matters: muxd_unavailable is index 0, no_device is 1 and device_error comes last at
  // 16. A new kind needs its row at the same place as in the kind order. Payloads are chosen to
  // show which of them reach the user: the path and reason of ddi_unreadable appear in its
  // message, while "HTTP 503" and the udid of device_gone do not.
  return {
      {MorvaneError::muxd_unavailable(refused()), "muxd_unavailable",
       "The iPhone connection service (usbmuxd) isn't running or can't be reached.",
       "Install the usbmuxd package and plug in your iPhone: the service starts when a phone is connected. Or set "
       "USBMUXD_SOCKET_ADDRESS to another multiplexer. If usbmuxd is already running, check that your user may read "
       "and write /var/run/usbmuxd.",
       false},
      {MorvaneError::no_device(), "no_device", "No iPhone is connected.",
       "Connect your iPhone with a cable, then unlock it.", false},
      {MorvaneError::device_gone("00008110-000A"), "device_gone", "That iPhone is no longer connected.",
       "Reconnect the cable.", true},
      {MorvaneError::not_paired(), "not_paired", "This iPhone hasn't been trusted on this computer.",
       "Unplug and replug the cable, then tap Trust and enter your passcode.", false},
      {MorvaneError::device_locked(), "device_locked", "Your iPhone is locked.",
       "Unlock your iPhone with your passcode.", false},
      {MorvaneError::developer_mode_disabled(), "devmode_disabled", "Your iPhone doesn't have Developer Mode enabled.",
       "Go to Settings > Privacy & Security > Developer Mode and turn it on. Your iPhone will restart. Unlock it, "
       "tap Turn On, then connect again.",
       false},
      {MorvaneError::developer_mode_pending(), "devmode_pending", "Developer Mode is waiting for a restart.",
       "Restart your iPhone, then enter your passcode.", false},
      {MorvaneError::ddi_not_found(), "ddi_not_found", "No developer disk image was found on this computer.",
       "Tovrelanda downloads it the first time you connect an iPhone.", false},
      {MorvaneError::ddi_unreadable("/tmp/iOS_DDI", "BuildManifest.plist is missing"), "ddi_unreadable",
       "The developer disk image at /tmp/iOS_DDI couldn't be read: BuildManifest.plist is missing",
       "Use Choose a folder… in device setup or on the Device page of Tovrelanda's settings to pick a folder that "
       "holds a complete disk image, or point TOVRELANDA_DDI at one.",
       false},
      {MorvaneError::ddi_download_failed("HTTP 503"), "ddi_download_failed",
       "The developer disk image couldn't be downloaded.",
       "Check this computer's internet connection and free disk space, then try again.", false},
      {MorvaneError::ddi_download_rejected("digest mismatch"), "ddi_download_rejected",
       "The developer disk image download didn't verify.",
       "Try again in a few minutes. If it keeps happening, contact support.", false},
      {MorvaneError::ddi_mount_failed("17.4", CorvexError(CorvexError::Kind::ImageNotMounted)), "ddi_mount_failed",
       "The developer disk image for iOS 17.4 couldn't be mounted.", "Restart your iPhone and reconnect it.", false},
      {MorvaneError::unsupported_ios("17.3.1", "17.4"), "unsupported_ios",
       "iOS 17.3.1 is below the iOS 17.4 this app needs.", "Update your iPhone to a supported iOS version.", false},
      {MorvaneError::tunnel_failed(refused()), "tunnel_failed", "The connection to your iPhone dropped.",
       "Reconnect the cable. Try a different port or cable if it repeats.", true},
      {MorvaneError::invalid_coordinate(geo::CoordinateError::latitude(91)), "invalid_coordinate",
       "Latitude 91 is out of range: it must be between -90 and 90.", "Pick a point on the map.", false},
      {MorvaneError::session_closed(), "session_closed", "The device session stopped.", "Reconnect the device.", false},
      {MorvaneError::device(CorvexError(CorvexError::Kind::ServiceNotFound)), "device_error", "service not found",
       "Reconnect the cable and try again.", true},
  };
}

// Compares the error first and then the report made from it, so a failure shows which of the two
// is wrong. The JSON is rebuilt from the row's texts; fmt prints the bool as true or false without
// quotes, as JSON spells it.
TEST(ErrorReportTest, EveryCoreKindHasItsReportAndJsonInMemberOrder) {
  auto cases = report_cases();
  // A kind added without a row stops the test here, before the loop could pass over the gap.
  ASSERT_EQ(cases.size(), MorvaneError::kind_count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.kind);
    // Ties the row to its kind. Two swapped rows would fail here even if their texts were right.
    EXPECT_EQ(c.error.index(), i) << "cases must follow kind order";
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_transient(), c.transient);

    ErrorReport report = ErrorReport::from(c.error);
    EXPECT_EQ(report.kind, c.kind);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.hint, c.hint);
    EXPECT_EQ(report.transient, c.transient);

    // None of the table's texts needs escaping, so the compact document can
    // be spelled out in full: four members, fixed order, no white space.
    EXPECT_EQ(report.to_json_string(), fmt::format(R"({{"kind":"{}","message":"{}","hint":"{}","transient":{}}})",
                                                   c.kind, c.message, c.hint, c.transient));
  }
}

// Spelled out by hand and not put together from the table, so this document stays pinned even if
// the formatting in the table test changes.
TEST(ErrorReportTest, NoDeviceDocumentIsExact) {
  EXPECT_EQ(ErrorReport::from(MorvaneError::no_device()).to_json_string(),
            R"({"kind":"no_device","message":"No iPhone is connected.",)"
            R"("hint":"Connect your iPhone with a cable, then unlock it.","transient":false})");
}

// Sends a path with quotes, a backslash, a newline and the lone byte FF through the report, then
// reads the JSON back to see what a consumer would get.
TEST(ErrorReportTest, MessageTextIsEscapedAndBadUtf8Replaced) {
  // A path from the disk can hold quotes, back-slashes, control characters and
  // bytes that are not UTF-8; the document must stay valid JSON.
  auto error = MorvaneError::ddi_unreadable("/Volumes/\"DDI\"\\x\n\xff", "gone");
  std::string text = ErrorReport::from(error).to_json_string();
  // Invalid JSON makes parse throw, which fails the test. The ordered type keeps the members as
  // they stand in the text; plain nlohmann::json sorts its keys, so "hint" would come first and
  // the order check below would mean nothing.
  auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "hint", "transient"}));
  // The quotes, backslash and newline come back unchanged, while the byte FF has become U+FFFD,
  // whose UTF-8 form is EF BF BD.
  EXPECT_EQ(parsed["message"], "The developer disk image at /Volumes/\"DDI\"\\x\n\xEF\xBF\xBD couldn't be read: gone");
  // Looks at the raw text, not the parsed value: the newline must be written as an escape, and the
  // document itself must stay on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The assignment goes through the library's conversion hook for ErrorReport. Comparing its dump
// with to_json_string keeps the two ways of writing a report from drifting apart, in member order
// as well as in content.
TEST(ErrorReportTest, ToJsonUsesTheSameObject) {
  nlohmann::ordered_json j = ErrorReport::from(MorvaneError::session_closed());
  EXPECT_EQ(j.dump(), ErrorReport::from(MorvaneError::session_closed()).to_json_string());
}

// Has no message or transient field: the test takes the message from the error itself and expects
// transient to be false for each row.
struct PackCase {
  roads::PackError error;
  const char* kind;
  const char* hint;
};

// Kinds may share a hint, as an unsupported version and an unsupported compression do, but their
// kind strings still differ. The number of rows is repeated as 7 in the Linux advice test, so a
// new row has to be counted there too.
std::vector<PackCase> pack_cases() {
  return {
      {roads::PackError::not_a_pack(), "pack_not_a_pack",
       "Download the region again. The file is not a Tovrelanda road pack."},
      {roads::PackError::version(9), "pack_version_unsupported", "Update Tovrelanda, then try the route again."},
      {roads::PackError::compression(4), "pack_compression_unsupported",
       "Update Tovrelanda, then try the route again."},
      {roads::PackError::truncated(), "pack_truncated", "Download the region again. The saved file is incomplete."},
      {roads::PackError::corrupt("edge out of range"), "pack_corrupt",
       "Download the region again. The saved road data cannot be used."},
      {roads::PackError::checksum(), "pack_checksum", "Download the region again. Its checksum did not match."},
      {roads::PackError::io("/packs/x.mgraph", std::make_error_code(std::errc::permission_denied)), "pack_unreadable",
       "Check that the packs folder is readable, then try again."},
  };
}

TEST(ErrorReportTest, PackErrorsAreNeverTransient) {
  for (const auto& c : pack_cases()) {
    SCOPED_TRACE(c.kind);
    ErrorReport report = ErrorReport::from(c.error);
    EXPECT_EQ(report.kind, c.kind);
    // Compared with the error's own text, so this test checks that the message is passed on
    // unchanged but does not pin its wording.
    EXPECT_EQ(report.message, c.error.message());
    EXPECT_EQ(report.hint, c.hint);
    EXPECT_FALSE(report.transient);
  }
}

// A Linux user cannot follow advice that names another platform's tools:
// every report's message and hint speak of Linux and the phone only.
TEST(ErrorReportTest, EveryReportGivesLinuxAdvice) {
  std::vector<ErrorReport> reports;
  for (const auto& c : report_cases()) reports.push_back(ErrorReport::from(c.error));
  for (const auto& c : pack_cases()) reports.push_back(ErrorReport::from(c.error));
  // Makes sure that both tables were collected in full, 17 core rows and 7 pack rows, since the
  // loop below would pass on an empty list.
  ASSERT_EQ(reports.size(), MorvaneError::kind_count + 7);
  for (const auto& r : reports) {
    SCOPED_TRACE(r.kind);
    // The search returns the word it found, so comparing with nullopt makes a failure print that
    // word beside the whole text.
    EXPECT_EQ(tov_test::other_platform_word(r.message), std::nullopt) << r.message;
    EXPECT_EQ(tov_test::other_platform_word(r.hint), std::nullopt) << r.hint;
  }
}

// An error and the single line that with_causes must make of it: the message, then its causes from
// the outermost inwards, joined by ": ".
struct CausesCase {
  const char* name;
  MorvaneError error;
  const char* with_causes;
};

// For tunnel_failed the line has three parts: the message, "device socket io failed" and
// "Connection refused". A message's final full stop is kept before the joint, which gives ".: ".
TEST(MorvaneErrorTest, WithCausesFollowsTheChain) {
  const CausesCase cases[] = {
      // Device's message already is the device error's; only its own cause follows.
      {"device_without_cause", MorvaneError::device(CorvexError(CorvexError::Kind::DeviceLocked)), "device locked"},
      {"device_with_cause", MorvaneError::device(refused()), "device socket io failed: Connection refused"},
      // The coordinate error is both in the message and the first cause.
      {"invalid_coordinate_not_finite", MorvaneError::invalid_coordinate(geo::CoordinateError::not_finite()),
       "Latitude and longitude must be finite numbers.: Latitude and longitude must be finite numbers."},
      {"tunnel_failed", MorvaneError::tunnel_failed(refused()),
       "The connection to your iPhone dropped.: device socket io failed: Connection refused"},
      {"muxd_unavailable_no_inner_cause", MorvaneError::muxd_unavailable(CorvexError::unexpected_response("odd")),
       "The iPhone connection service (usbmuxd) isn't running or can't be reached.: unexpected response from device: "
       "odd"},
      {"ddi_mount_failed", MorvaneError::ddi_mount_failed("17.4", CorvexError(CorvexError::Kind::ImageNotMounted)),
       "The developer disk image for iOS 17.4 couldn't be mounted.: image not mounted"},
      {"dvt_archive_cause",
       MorvaneError::tunnel_failed(CorvexError(corvex::core::DvtError(
           keyed_archive::ConverterError(keyed_archive::ConverterError::Kind::InvalidObjectEncoding, std::uint64_t{7})))),
       "The connection to your iPhone dropped.: NSKeyedArchive error: Invalid object encoding (7). The data may be "
       "corrupt."},
      // Reasons stay out of the message and out of the chain.
      {"download_reason_hidden", MorvaneError::ddi_download_failed("HTTP 503"),
       "The developer disk image couldn't be downloaded."},
      {"no_cause", MorvaneError::not_paired(), "This iPhone hasn't been trusted on this computer."},
  };
  // The text is compared in full, so a cause that is lost, repeated or out of order fails its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.with_causes(), c.with_causes);
  }
}

// The debug form shows payloads that the user's message leaves out, such as the reason of a
// rejected download. Texts are quoted, a nested error is written in the same style, and an error
// without a payload is its bare name.
TEST(MorvaneErrorTest, DebugFormCarriesHiddenPayloads) {
  EXPECT_EQ(MorvaneError::ddi_download_rejected("digest mismatch").debug(),
            R"(DdiDownloadRejected("digest mismatch"))");
  EXPECT_EQ(MorvaneError::ddi_mount_failed("17.4", CorvexError::unexpected_response("x")).debug(),
            R"(DdiMountFailed("17.4", UnexpectedResponse("x")))");
  EXPECT_EQ(MorvaneError::no_device().debug(), "NoDevice");
  // The input holds a real tab, while the raw string expects a backslash followed by t: control
  // characters are escaped in the debug form.
  EXPECT_EQ(MorvaneError::ddi_download_rejected("bad\tdigest").debug(), R"(DdiDownloadRejected("bad\tdigest"))");
}

}  // namespace
}  // namespace morvane_core::error
