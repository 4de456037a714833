// Device listing against the simulated multiplexer and phones.
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/device/muxd.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "morvane_core/error/error_report.hpp"
#include "sim_process.hpp"

namespace morvane_core::device {

// Readable failure output for the table.
void PrintTo(const DeviceInfo& d, std::ostream* os) {
  *os << "{udid " << d.udid << ", name " << d.name << ", model " << d.model << ", ios " << d.ios.text << ", "
      << (d.transport == Transport::Usb ? "usb" : "network") << ", supported " << d.supported << ", unavailable "
      << (d.unavailable ? name(*d.unavailable) : "none") << "}";
}

namespace {

using namespace std::chrono_literals;
using error::MorvaneError;
using nlohmann::json;
using S = observe::Step;

// Short enough that the silent phone costs the test little, long enough for
// a loaded CI machine to answer every other phone.
constexpr auto kTestDescribeTimeout = 1500ms;

// Drives one coroutine to its end on a private io_context and hands back its result. An exception
// thrown inside the coroutine is stored in the future and comes out of get(), so it reaches the
// calling test. As the context lives for one call, no pending work carries over to the next.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  // co_spawn wants a default-constructible result.
  auto boxed = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
  // Spawning just queues the work, and no other thread runs this context. Waiting on the future
  // before io.run() would therefore block forever; run() returns once no work is left.
  auto future = asio::co_spawn(io, boxed(std::move(work)), asio::use_future);
  io.run();
  // When get() returns without throwing, the optional holds a value, because boxed co_returns what
  // the awaited work produced.
  return std::move(*future.get());
}

// The Muxd receives the socket path and not the sim itself, so the caller has to keep the sim
// running while it makes requests.
Muxd muxd_for(const tovsim::SimProcess& sim) {
  return Muxd(corvex::usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}, kTestDescribeTimeout);
}

// Adding 10 keeps the suffix at two digits for n from 0 to 89, so the ids have equal length: n = 3
// ends in 13, n = 16 ends in 26.
std::string udid_of(int n) {
  return "00008110-00000000000000" + std::to_string(10 + n);
}

// One row of the phone table: how the phone is set up in the sim, and what
// the listing must say about it.
struct PhoneCase {
  // Shown by SCOPED_TRACE, so that a failed check in the shared loop names its row.
  const char* name;
  json config;  // the sim's phone entry (udid and device_id are added)
  // Compared as a whole against the device at the same position in the listing; its ios.text is
  // then checked once more on its own.
  DeviceInfo expected;
  // Empty means that this phone must add nothing to the listing's failures. The add lambda fills
  // in the udid, and an empty detail is not compared, as in the pair_record_garbage row.
  std::optional<ReadFailure> failure;  // breadcrumbs compared separately
  // Checked both ways: a ReadPairRecord request for a row with false here fails the test just as a
  // lacking one does for a row with true.
  bool pair_record_requested;
};

// Builds the expected entry for phone n. A version text that does not parse is replaced by the
// placeholder made from 0, which is what a phone with no usable version must carry. The text is
// the listing's form, not the phone's: the odd_values row passes "18.0.1" although its phone
// reports the version with blanks around it.
DeviceInfo info(int n, std::string name, std::string model, std::string ios, Transport transport, bool supported,
                std::optional<Unavailable> unavailable) {
  auto version = IosVersion::parse(ios);
  return DeviceInfo{udid_of(n), std::move(name), std::move(model), version ? *version : IosVersion{{0}, {}},
                    transport,  supported,       unavailable};
}

// A row's position gives it its identity: the first row is phone 1, the second phone 2. The
// listing test numbers the configs the same way, so rows may be inserted or moved without
// renumbering, but both sides must go on counting from 1.
std::vector<PhoneCase> phone_cases() {
  std::vector<PhoneCase> rows;
  int n = 0;
  auto add = [&](const char* name, json config, std::string dev_name, std::string model, std::string ios,
                 Transport transport, bool supported, std::optional<Unavailable> unavailable,
                 std::optional<ReadFailure> failure, bool pair_record_requested) {
    // Counted up before both uses of udid_of below, so that the failure and the expected device of
    // a row name the same phone.
    ++n;
    if (failure) failure->udid = udid_of(n);
    rows.push_back({name, std::move(config),
                    info(n, std::move(dev_name), std::move(model), std::move(ios), transport, supported, unavailable),
                    std::move(failure), pair_record_requested});
  };
  // Leaves the udid empty, because the row number is not known until add runs, and the breadcrumbs
  // empty, because the listing test does not compare them.
  auto failure = [](std::string message, std::string detail, std::string_view kind) {
    return ReadFailure{{}, std::move(message), std::move(detail), {}, kind};
  };

  // An empty config leaves the phone at the sim's defaults. The name, model and version expected
  // here are thus also what other rows expect for values they do not set.
  add("usable", json::object(), "Tovsim iPhone", "iPhone 14 Pro", "17.4", Transport::Usb, true, std::nullopt,
      std::nullopt, true);
  // Below the minimum the pairing record is not looked at.
  add("ios_17_3_1", {{"identity", {{"ProductVersion", "17.3.1"}, {"ProductType", "iPhone12,1"}}}}, "Tovsim iPhone",
      "iPhone 11", "17.3.1", Transport::Usb, false, Unavailable::UnsupportedIos, std::nullopt, false);
  // The phone is supported and still unavailable: the two are separate answers. The transport
  // alone settles it, so no pairing record is asked for.
  add("network_only", {{"connection", "Network"}, {"network_address", "192.168.1.9"}}, "Tovsim iPhone", "iPhone 14 Pro",
      "17.4", Transport::Network, true, Unavailable::NetworkOnly, std::nullopt, false);
  // A missing record is an answer and not a read failure, so the phone gets a reason but no entry
  // in failures.
  add("not_paired", {{"pair_record", false}}, "Tovsim iPhone", "iPhone 14 Pro", "17.4", Transport::Usb, true,
      Unavailable::NotTrusted, std::nullopt, true);
  // The phone still shows the trust dialog and the computer holds no record
  // yet: listing sees only the missing record.
  add("trust_pending_no_record", {{"trust", "pending"}, {"pair_record", false}}, "Tovsim iPhone", "iPhone 14 Pro",
      "17.4", Transport::Usb, true, Unavailable::NotTrusted, std::nullopt, true);
  // Listing reads values without a lockdown session, so a pending trust
  // dialog or a locked screen (both refused only at StartSession) do not
  // show here; the connect walk reports them.
  add("trust_pending_record_held", {{"trust", "pending"}}, "Tovsim iPhone", "iPhone 14 Pro", "17.4", Transport::Usb,
      true, std::nullopt, std::nullopt, true);
  // Setting one identity value leaves the others at their defaults, hence the usual model and
  // version beside the new name.
  add("locked", {{"locked", true}, {"identity", {{"DeviceName", "Locked One"}}}}, "Locked One", "iPhone 14 Pro", "17.4",
      Transport::Usb, true, std::nullopt, std::nullopt, true);
  // Never answers: must not stall the phones after it.
  add("silent", {{"lockdown", {{"on", {{"*", {{"fault", "silent"}}}}}}}}, "iPhone", "", "", Transport::Usb, false,
      Unavailable::Unreadable, failure("Operation Timeout", "Operation Timeout", "device_error"), false);
  // Unlike ios_17_3_1, whose version parses, this phone falls back to the bare "iPhone" entry
  // without a model and also adds a failure. Both have the same reason, UnsupportedIos, so the
  // failure entry is what tells an old version from an unusable one.
  add("version_missing", {{"identity", {{"ProductVersion", nullptr}}}}, "iPhone", "", "", Transport::Usb, false,
      Unavailable::UnsupportedIos,
      failure("iOS unknown is below the iOS 17.4 this app needs.", "iOS unknown is below the iOS 17.4 this app needs.",
              "unsupported_ios"),
      false);
  // A text that merely starts with a good version does not parse as one. The message quotes it as
  // received, where the missing version above is called "unknown".
  add("version_beta", {{"identity", {{"ProductVersion", "17.4beta"}}}}, "iPhone", "", "", Transport::Usb, false,
      Unavailable::UnsupportedIos,
      failure("iOS 17.4beta is below the iOS 17.4 this app needs.",
              "iOS 17.4beta is below the iOS 17.4 this app needs.", "unsupported_ios"),
      false);
  // Values of the wrong kind or refused count as empty texts.
  add("odd_values", {{"identity", {{"DeviceName", 7}, {"ProductType", "iPhone99,9"}, {"ProductVersion", " 18.0.1 "}}}},
      "iPhone", "iPhone99,9", "18.0.1", Transport::Usb, true, std::nullopt, std::nullopt, true);
  // Just the DeviceName request is refused. The model and version are still read, so the name
  // falls back to "iPhone" and the phone stays usable with no failure.
  add("name_refused", {{"lockdown", {{"on", {{"GetValue:DeviceName", {{"reply", {{"Error", "GetProhibited"}}}}}}}}}},
      "iPhone", "iPhone 14 Pro", "17.4", Transport::Usb, true, std::nullopt, std::nullopt, true);
  // A pair-record read that fails otherwise than "no record".
  add("pair_record_garbage", {{"mux", {{"on", {{"ReadPairRecord", {{"fault", "garbage"}}}}}}}}, "iPhone", "", "",
      Transport::Usb, false, Unavailable::Unreadable, failure("io on plist", "", "device_error"), true);
  return rows;
}

// Starting the sim sits in a helper that returns an optional, as gtest's ASSERT macros cannot be
// used in a function that returns a value. A test therefore has to ASSERT_TRUE the result before
// it dereferences it.
class MuxdSimTest : public ::testing::Test {
 protected:
  static std::optional<tovsim::SimProcess> start(const json& phones, json extra = json::object()) {
    json config = {{"key_type", "ec"}, {"phones", phones}};
    // A top-level merge in which a key from extra replaces the same key above. Faults given this
    // way apply to the multiplexer as a whole, while a "mux" entry inside a phone belongs to that
    // phone.
    config.update(extra);
    auto sim = tovsim::SimProcess::start(config);
    // The streamed error() is evaluated only when the expectation fails, so it is not touched
    // after a successful start.
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return std::nullopt;
    return std::move(*sim);
  }
};

// Lists the whole table in one call, so phones that fail sit among phones that work, and one that
// fails must not change or drop the entries after it.
TEST_F(MuxdSimTest, ListsEveryPhoneWithItsReason) {
  auto rows = phone_cases();
  json phones = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json p = rows[i].config;
    // Must match the counter in phone_cases, which starts at 1: index 0 is phone 1.
    p["udid"] = udid_of(static_cast<int>(i) + 1);
    p["device_id"] = i + 1;
    phones.push_back(p);
  }
  auto sim = start(phones);
  ASSERT_TRUE(sim);

  auto listing = run(muxd_for(*sim).list_detailed());
  ASSERT_TRUE(listing) << listing.error().with_causes();
  // Fatal on mismatch, because the loop below uses one index for both rows and devices.
  ASSERT_EQ(listing->devices.size(), rows.size());

  // Read after the listing has finished. A set is enough because the check asks whether a phone's
  // record was requested, not how often.
  std::set<std::string> pair_record_requests;
  for (const auto& r : sim->requests("mux", "ReadPairRecord")) {
    pair_record_requests.insert(r["body"]["PairRecordID"].get<std::string>());
  }

  // Failures hold entries for failing phones alone, in listing order, so they need an index of
  // their own: silent is 0, version_missing 1, version_beta 2 and pair_record_garbage 3.
  std::size_t failure_index = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const DeviceInfo& got = listing->devices[i];
    EXPECT_EQ(got, row.expected);
    // Checked apart from the comparison above, so the displayed text is covered whatever
    // DeviceInfo's equality looks at.
    EXPECT_EQ(got.ios.text, row.expected.ios.text);
    EXPECT_EQ(pair_record_requests.contains(row.expected.udid), row.pair_record_requested);

    if (!row.failure) continue;
    ASSERT_LT(failure_index, listing->failures.size());
    const ReadFailure& f = listing->failures[failure_index++];
    EXPECT_EQ(f.udid, row.failure->udid);
    EXPECT_EQ(f.message, row.failure->message);
    if (!row.failure->detail.empty()) EXPECT_EQ(f.detail, row.failure->detail);
    EXPECT_EQ(f.kind, row.failure->kind);
  }
  // Entries left over here belong to phones whose row expects no failure.
  EXPECT_EQ(failure_index, listing->failures.size()) << "a failure for a phone that was read";
}

// Each of the four phones fails at a different point, so failure i belongs to phone i, and the
// breadcrumbs must tell the four stops apart.
TEST_F(MuxdSimTest, BreadcrumbsShowWhereEachPhoneStopped) {
  json phones = json::array({
      {{"udid", "SILENT"}, {"lockdown", {{"on", {{"*", {{"fault", "silent"}}}}}}}},
      {{"udid", "NOVERSION"}, {"identity", {{"ProductVersion", nullptr}}}},
      {{"udid", "BADRECORD"}, {"mux", {{"on", {{"ReadPairRecord", {{"fault", "garbage"}}}}}}}},
      {{"udid", "NOLOCKDOWN"}, {"mux", {{"on", {{"Connect:62078", {{"fault", "close"}}}}}}}},
  });
  auto sim = start(phones);
  ASSERT_TRUE(sim);
  auto listing = run(muxd_for(*sim).list_detailed());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->failures.size(), 4u);

  // The service was reached and the phone was listed, so both count as passed; the lockdown read
  // is the step that timed out.
  const auto& silent = listing->failures[0].breadcrumbs;
  EXPECT_EQ(silent.passed, (std::vector<S>{S::Service, S::Listed}));
  EXPECT_EQ(silent.step, S::Lockdown);
  EXPECT_EQ(silent.cause, std::optional<std::string>("Timeout"));

  // The phone did answer and its version was the problem, so the step is named without a device
  // error as its cause.
  const auto& no_version = listing->failures[1].breadcrumbs;
  EXPECT_EQ(no_version.step, S::Lockdown);
  EXPECT_EQ(no_version.cause, std::nullopt);

  // Lockdown now stands among the passed steps: the phone's values were read, and the stop came
  // one step later.
  const auto& bad_record = listing->failures[2].breadcrumbs;
  EXPECT_EQ(bad_record.passed, (std::vector<S>{S::Service, S::Listed, S::Lockdown}));
  EXPECT_EQ(bad_record.step, S::PairRecordLookup);
  ASSERT_TRUE(bad_record.cause);
  // The prefix alone is compared, which leaves the wording inside the parentheses free to change.
  EXPECT_TRUE(bad_record.cause->starts_with("Plist(")) << *bad_record.cause;

  // The multiplexer hangs up on Connect: a device error, listed unreadable.
  EXPECT_EQ(listing->failures[3].kind, "device_error");
  EXPECT_EQ(listing->devices[3].unavailable, Unavailable::Unreadable);
  ASSERT_TRUE(listing->failures[3].breadcrumbs.cause);
  EXPECT_TRUE(listing->failures[3].breadcrumbs.cause->starts_with("Socket("))
      << *listing->failures[3].breadcrumbs.cause;
}

// No phones is a valid answer from the multiplexer, so the listing succeeds with two empty lists
// and does not report a no_device error.
TEST_F(MuxdSimTest, NoPhonesIsAnEmptySuccess) {
  auto sim = start(json::array());
  ASSERT_TRUE(sim);
  auto listing = run(muxd_for(*sim).list_detailed());
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->devices.empty());
  EXPECT_TRUE(listing->failures.empty());
}

// Here the multiplexer accepts the connection but answers ListDevices with garbage. The same fault
// gets a different kind depending on which operation met it.
TEST_F(MuxdSimTest, ListDevicesFailureIsMuxdUnavailableWhenListing) {
  auto sim = start(json::array({json::object()}), {{"mux", {{"on", {{"ListDevices", {{"fault", "garbage"}}}}}}}});
  ASSERT_TRUE(sim);
  auto muxd = muxd_for(*sim);
  auto listing = run(muxd.list_detailed());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), MorvaneError::Kind::MuxdUnavailable);
  // The outer kind says what the user is told; device_error digs out the wrapped error, which
  // still shows that the reply could not be parsed.
  EXPECT_EQ(morvane_core::device::device_error(listing.error())->kind(), corvex::core::CorvexError::Kind::Plist);

  // provider_for maps the same failure as a device error.
  auto provider = run(muxd.provider_for("00008110-001A2B3C4D5E0001"));
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind(), MorvaneError::Kind::Device);
}

// One udid can be listed twice, once per connection. The entry that comes first wins, so the
// network one with id 7 is chosen even though a USB one with id 9 follows.
TEST_F(MuxdSimTest, ProviderForTakesTheFirstListedMatch) {
  json phones = json::array({
      {{"udid", "OTHER"}, {"device_id", 4}},
      {{"udid", "TWICE"}, {"device_id", 7}, {"connection", "Network"}},
      {{"udid", "TWICE"}, {"device_id", 9}},
  });
  auto sim = start(phones);
  ASSERT_TRUE(sim);
  auto muxd = muxd_for(*sim);

  // Establishes first that both entries are kept in the multiplexer's order, which the provider
  // checks below rest on.
  auto listing = run(muxd.list_detailed());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->devices.size(), 3u);
  EXPECT_EQ(listing->devices[1].udid, "TWICE");
  EXPECT_EQ(listing->devices[1].transport, Transport::Network);
  EXPECT_EQ(listing->devices[2].udid, "TWICE");
  EXPECT_EQ(listing->devices[2].transport, Transport::Usb);

  auto provider = run(muxd.provider_for("TWICE"));
  ASSERT_TRUE(provider) << provider.error().with_causes();
  EXPECT_EQ(provider->device_id(), 7u);
  EXPECT_EQ(provider->tag(), 7u);
  EXPECT_EQ(provider->udid(), "TWICE");
  EXPECT_EQ(provider->label(), "Tovrelanda");

  // Matching is byte for byte.
  auto gone = run(muxd.provider_for("twice"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), MorvaneError::device_gone("twice"));
}

// Nothing listens at this path, so connecting itself fails. That makes provider_for report
// MuxdUnavailable too, unlike the case where a connected multiplexer sends a bad ListDevices
// reply.
TEST(MuxdTest, UnreachableMultiplexer) {
  Muxd muxd(corvex::usbmuxd::UsbmuxdAddr::UnixSocket{"/nonexistent/tovrelanda-test/usbmuxd"});
  auto listing = run(muxd.list_detailed());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), MorvaneError::Kind::MuxdUnavailable);
  EXPECT_EQ(morvane_core::device::device_error(listing.error())->kind(), corvex::core::CorvexError::Kind::Socket);
  EXPECT_EQ(error::ErrorReport::from(listing.error()).kind, "muxd_unavailable");

  auto provider = run(muxd.provider_for("X"));
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind(), MorvaneError::Kind::MuxdUnavailable);
}

// The variable is shared by the whole process, so the test saves it, changes it for each case and
// puts it back at the end.
TEST(MuxdTest, FromEnvFallsBackToTheDefaultSocket) {
  struct EnvCase {
    const char* value;  // null: unset
    corvex::usbmuxd::UsbmuxdAddr expected;
  };
  const EnvCase cases[] = {
      {nullptr, corvex::usbmuxd::UsbmuxdAddr::default_unix()},
      {"/tmp/some.sock", corvex::usbmuxd::UsbmuxdAddr::UnixSocket{"/tmp/some.sock"}},
      // A host name is no numeric address: unusable, so the default socket.
      {"localhost:27015", corvex::usbmuxd::UsbmuxdAddr::default_unix()},
      {"127.0.0.1:27015", corvex::usbmuxd::UsbmuxdAddr::TcpSocket{{asio::ip::make_address("127.0.0.1"), 27015}}},
  };
  const char* saved = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // Copied into a string because later setenv calls may invalidate the pointer that getenv
  // returned. The optional keeps "unset" apart from "set to an empty text".
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("USBMUXD_SOCKET_ADDRESS", c.value, 1);
    } else {
      ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    EXPECT_EQ(Muxd::from_env().addr(), c.expected);
    EXPECT_EQ(Muxd::from_env().describe_timeout(), Muxd::kDescribeTimeout);
  }
  if (restore) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", restore->c_str(), 1);
  } else {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
}

// The mapping is coarser than the error kinds. Pending developer mode shares the TrustPending
// reason, while disabled developer mode, a missing device and a timeout fall into Unreadable.
TEST(UnavailableForTest, ErrorsMapToReasons) {
  EXPECT_EQ(unavailable_for(MorvaneError::not_paired()), Unavailable::NotTrusted);
  EXPECT_EQ(unavailable_for(MorvaneError::device_locked()), Unavailable::Locked);
  EXPECT_EQ(unavailable_for(MorvaneError::developer_mode_pending()), Unavailable::TrustPending);
  EXPECT_EQ(unavailable_for(MorvaneError::unsupported_ios("unknown", "17.4")), Unavailable::UnsupportedIos);
  EXPECT_EQ(unavailable_for(MorvaneError::no_device()), Unavailable::Unreadable);
  EXPECT_EQ(unavailable_for(MorvaneError::developer_mode_disabled()), Unavailable::Unreadable);
  EXPECT_EQ(unavailable_for(MorvaneError::device(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout))),
            Unavailable::Unreadable);
}

}  // namespace
}  // namespace morvane_core::device
