// The disk-image step against the simulated phone (tests/sim, with its image
// mounter), the stand-in signing server and disk-image folders written by
// plistlib. The shelf is read through observe::capture.
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/pipeline/ddi_step.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "corvex/provider/provider.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "ddi_support.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/observe/scope.hpp"
#include "sim_process.hpp"
#include "device_support.hpp"
#include "test_paths.hpp"

namespace morvane_core::pipeline {
namespace {

namespace fs = std::filesystem;
using corvex::testing::run_on_io;
using ddi::testing::make_ddi;
using ddi::testing::TempDir;
using nlohmann::json;
using observe::Shelf;
using observe::Step;

constexpr std::string_view kService = "com.apple.mobile.mobile_image_mounter";
constexpr std::uint64_t kChip = 0x1A2B3C4D5E6F7;  // the sim phone's UniqueChipID
// 64 hex digits make a nonce of 32 bytes, each 0xbb. The phone is set up with it and the signing
// server expects the same one.
const std::string kNonceHex(64, 'b');

// A source that hands out one folder (or an error) and notes what the shelf
// and the phone looked like when it was asked.
class FolderSource final : public ddi::Source {
 public:
  // `sim` is borrowed and must outlive the source; null skips the count of open connections.
  FolderSource(fs::path folder, const tovsim::SimProcess* sim) : folder_(std::move(folder)), sim_(sim) {}
  [[nodiscard]] std::string debug() const override { return "FolderSource"; }
  asio::awaitable<std::expected<fs::path, MorvaneError>> fetch() override {
    ++calls;
    seen = observe::snapshot();
    // The step holds no image-mounter connection while it waits here.
    open_mounters = sim_ ? open_mounter_connections(*sim_) : 0;
    if (fail) co_return std::unexpected(MorvaneError::ddi_download_failed("offline"));
    co_return folder_;
  }

  // Replays the sim's whole log on each attempt: a request adds its connection number to the set
  // and a close removes it. Two requests on connection 4 and one close leave the set empty. The
  // result is 0 or 1, not a count: 1 means that some connection still looked open after 200 tries
  // of 10 ms, about two seconds.
  static int open_mounter_connections(const tovsim::SimProcess& sim) {
    // Connections that sent a request or were connected to the service port,
    // minus those the sim saw close; polled, as the sim notices a close late.
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::set<int> open;
      for (auto& r : sim.requests()) {
        if (r.value("channel", "") != "service" || r.value("service", "") != kService) continue;
        if (r.value("event", "") == "closed") {
          open.erase(r["conn"].get<int>());
        } else if (r.value("event", "") == "request") {
          open.insert(r["conn"].get<int>());
        }
      }
      if (open.empty()) return 0;
      // This blocks the thread the coroutine runs on, so that thread can't use the wait to close a
      // connection late; the step must have let go of it before asking the source.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
  }

  int calls = 0;
  bool fail = false;
  std::optional<Shelf> seen;
  // Stays -1 until fetch runs, so a source that wasn't asked can't be taken for one that saw no
  // connection.
  int open_mounters = -1;

 private:
  fs::path folder_;
  const tovsim::SimProcess* sim_;
};

// Used for both the phone and the signing server's expectations, so a value lost or changed on the
// way between them shows up as a mismatch.
json identifiers() {
  return {{"BoardId", 12}, {"ChipID", 0x8110}, {"Ap,ProductType", "iPhone15,2"}};
}

// Start a phone before calling `run`, since that is where `provider_` is made, and start the
// signing server before `options`, which reads its address. A test that needs no signing can leave
// the server out.
class DdiStepTest : public ::testing::Test {
 protected:
  // Clears the variable for the test process, so a setting in the developer's shell can't affect
  // the outcome.
  void SetUp() override { ::unsetenv("TOVRELANDA_DDI"); }
  // An `error` event in the phone's log fails the test even when its own checks passed. `sim_` is
  // empty if no phone was started.
  void TearDown() override {
    if (sim_) {
      for (auto& r : sim_->requests()) EXPECT_NE(r.value("event", ""), "error") << r.dump();
    }
  }

  // The default phone; `mounter` and `phone` add to its image-mounter
  // options and to the phone itself.
  void start_phone(json mounter = json::object(), json phone = json::object()) {
    // `kind` and `ssl` are assigned and override the caller; the emplaced members below fill in
    // just what the caller left out, so a test can supply its own nonce or ticket.
    mounter["kind"] = "image_mounter";
    mounter["ssl"] = false;
    mounter.emplace("identifiers", identifiers());
    mounter.emplace("nonce", json{{"$hex", kNonceHex}});
    mounter.emplace("ticket", json{{"$hex", "7715"}});
    phone["services"] = {{std::string(kService), mounter}};
    auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", {phone}}});
    ASSERT_TRUE(sim) << sim.error();
    // Replaces an earlier phone, as happens for the rows of the failure table. The provider is
    // then built anew, because it is tied to the socket of one sim.
    sim_.emplace(std::move(*sim));
    const auto& p = sim_->ready()["phones"][0];
    corvex::usbmuxd::UsbmuxdDevice device{corvex::usbmuxd::Connection::usb(), p["udid"].get<std::string>(), 1};
    provider_ = std::make_shared<corvex::provider::UsbmuxdProvider>(
        device.to_provider(corvex::usbmuxd::UsbmuxdAddr::UnixSocket{sim_->socket_path()}, std::string(corvex::provider::kClientLabel)));
  }

  // The signing server, expecting the request for the image in `folder`.
  void start_signing_server(const fs::path& folder, json extra = json::object()) {
    json config = {{"ticket", {{"$hex", "7715"}}},
                   {"expect",
                    {{"board_id", 12},
                     {"chip_id", 0x8110},
                     {"ecid", kChip},
                     {"nonce", {{"$hex", kNonceHex}}},
                     {"identifiers", identifiers()},
                     {"build_manifest", (folder / "Restore/BuildManifest.plist").string()}}}};
    // Merges at the top level: a key in `extra` replaces the whole value, so passing `expect`
    // would drop the expectations above rather than add to them.
    config.update(extra);
    tovsim::SimOptions options;
    options.script = tov_test::source_path("/tests/sim/signing_server.py");
    auto server = tovsim::SimProcess::start(config, options);
    ASSERT_TRUE(server) << server.error();
    tss_.emplace(std::move(*server));
  }

  MounterOptions options() const {
    MounterOptions o;
    o.reply_timeout = std::chrono::seconds(10);
    o.upload_timeout = std::chrono::seconds(20);
    // Without a signing server the requests are pointed at a port on this machine, so a test
    // doesn't turn to a real server by accident. The URL is read when this is called, so options
    // made before the server starts don't know it.
    o.signing_server.base_url = tss_ ? tss_->ready()["url"].get<std::string>() : "http://127.0.0.1:9";
    o.signing_server.request_timeout = std::chrono::seconds(10);
    return o;
  }

  observe::Captured<std::expected<DdiState, MorvaneError>> run(std::vector<fs::path> dirs,
                                                               std::shared_ptr<ddi::Source> source, MounterOptions o) {
    // The lambda borrows the arguments and the fixture. That holds because run_on_io hands back
    // the finished result, so the coroutine ends before this frame does.
    return run_on_io([&]() -> asio::awaitable<observe::Captured<std::expected<DdiState, MorvaneError>>> {
      co_return co_await observe::capture(ensure_ddi_with(provider_, dirs, source, o));
    });
  }
  observe::Captured<std::expected<DdiState, MorvaneError>> run(std::vector<fs::path> dirs,
                                                               std::shared_ptr<ddi::Source> source = nullptr) {
    return run(std::move(dirs), std::move(source), options());
  }

  // Keeps the order in which the phone logged the requests, so tests compare the sequence as well
  // as the content.
  std::vector<std::string> mounter_commands() const {
    std::vector<std::string> out;
    for (auto& r : sim_->requests("service")) {
      if (r.value("service", "") == kService) out.push_back(r["request"].get<std::string>());
    }
    return out;
  }
  // Counts how often lockdown was asked to start the mounter, which tells one connection from a
  // close and a reopen.
  std::size_t mounter_starts() const {
    std::size_t n = 0;
    for (auto& r : sim_->requests("lockdown", "StartService")) n += r["body"]["Service"] == kService ? 1 : 0;
    return n;
  }
  std::vector<json> events(std::string_view event) const {
    std::vector<json> out;
    for (auto& r : sim_->requests()) {
      if (r.value("event", "") == event) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order: the provider goes first, then the two servers, and the
  // folders they may read from last.
  TempDir tmp_;
  std::optional<tovsim::SimProcess> sim_;
  std::optional<tovsim::SimProcess> tss_;
  std::shared_ptr<corvex::provider::UsbmuxdProvider> provider_;
};

// The lookup alone decides the outcome. The folder in the list doesn't exist and the source would
// hand one out, so an attempt to go on would show in the requests, the upload events or the call
// count.
TEST_F(DdiStepTest, AnImageAlreadyMountedIsLeftAlone) {
  start_phone({{"mounted", true}});
  auto source = std::make_shared<FolderSource>(tmp_.path(), &*sim_);
  auto [result, shelf] = run({tmp_.path() / "unreadable"}, source);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, DdiState::already_mounted());
  EXPECT_EQ(result->debug(), "AlreadyMounted");
  EXPECT_EQ(mounter_commands(), (std::vector<std::string>{"LookupImage"}));
  EXPECT_EQ(mounter_starts(), 1u);
  EXPECT_TRUE(events("upload").empty());
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(shelf.disk_image, "mounted");
  EXPECT_EQ(shelf.step, Step::ImageLookup);
}

TEST_F(DdiStepTest, AnImageOnDiskIsUploadedWithThePhonesManifestAndMounted) {
  const auto folder = tmp_.path() / "image";
  auto digests = make_ddi(folder);
  // With a manifest already on the phone, no signing is needed. The signing server runs all the
  // same, so that the empty request list below proves it was left alone.
  start_phone({{"manifest", {{"$hex", "5151"}}}, {"image_sha384", digests["Image.dmg"]}});
  start_signing_server(folder);
  auto source = std::make_shared<FolderSource>(tmp_.path(), &*sim_);
  // The first folder doesn't exist, so the search has to go on to the second.
  auto [result, shelf] = run({tmp_.path() / "absent", folder}, source);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, DdiState::mounted(folder));
  EXPECT_EQ(result->debug(), fmt::format("Mounted {{ from: \"{}\" }}", folder.string()));
  EXPECT_EQ(mounter_commands(),
            (std::vector<std::string>{"LookupImage", "QueryPersonalizationManifest", "ReceiveBytes", "MountImage"}));
  auto uploads = events("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["size"], 70000);
  EXPECT_EQ(uploads[0]["sha384"], digests["Image.dmg"]);  // byte for byte, by hashlib
  EXPECT_EQ(events("mounted").size(), 1u);
  EXPECT_TRUE(tss_->requests("tss").empty());
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(shelf.disk_image, "mounted");
  EXPECT_EQ(shelf.passed, (std::vector<Step>{Step::ImageLookup, Step::ImageLoad}));
  EXPECT_EQ(shelf.step, Step::ImageMount);
}

TEST_F(DdiStepTest, APhoneWithoutManifestAsksTheSigningServerOnce) {
  const auto folder = tmp_.path() / "image";
  auto digests = make_ddi(folder, {{"format", "binary"}});
  // The trust cache the phone must receive: make_ddi's bytes (i * 7 + 2) % 251.
  std::string trust_cache_hex;
  // The bytes start 02, 09, 10 and wrap past 250: i = 35 gives 247 (f7), and i = 36 gives 254 %
  // 251 = 3 (03).
  for (int i = 0; i < 300; ++i) trust_cache_hex += fmt::format("{:02x}", (i * 7 + 2) % 251);
  start_phone({{"image_sha384", digests["Image.dmg"]}, {"trust_cache", {{"$hex", trust_cache_hex}}}});
  start_signing_server(folder);
  auto [result, shelf] = run({folder});
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, DdiState::mounted(folder));
  auto tss = tss_->requests("tss");
  ASSERT_EQ(tss.size(), 1u);
  EXPECT_EQ(tss[0]["problems"], json::array()) << tss[0]["problems"].dump(2);
  // With no manifest on the phone, the step also asks for the identifiers and a nonce, which the
  // signing request must contain, before it uploads.
  EXPECT_EQ(mounter_commands(),
            (std::vector<std::string>{"LookupImage", "QueryPersonalizationManifest", "QueryPersonalizationIdentifiers",
                                      "QueryNonce", "ReceiveBytes", "MountImage"}));
  for (auto& r : sim_->requests("service")) EXPECT_EQ(r["problems"], json::array()) << r.dump();
  EXPECT_EQ(events("mounted").size(), 1u);
}

TEST_F(DdiStepTest, AMissingImageIsFetchedFromTheSource) {
  const auto fetched = tmp_.path() / "fetched";
  auto digests = make_ddi(fetched);
  start_phone({{"manifest", {{"$hex", "5151"}}}, {"image_sha384", digests["Image.dmg"]}});
  auto source = std::make_shared<FolderSource>(fetched, &*sim_);
  auto [result, shelf] = run({tmp_.path() / "empty"}, source);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, DdiState::mounted(fetched));
  EXPECT_EQ(source->calls, 1);
  // The source's own snapshot shows the shelf midway; by the end the note has moved on from
  // "missing" to "mounted".
  ASSERT_TRUE(source->seen.has_value());
  EXPECT_EQ(source->seen->disk_image, "missing");
  EXPECT_EQ(source->seen->step, Step::ImageLoad);
  EXPECT_EQ(source->open_mounters, 0);
  EXPECT_EQ(mounter_starts(), 2u);  // closed for the fetch, opened again after it
  EXPECT_EQ(shelf.disk_image, "mounted");
}

TEST_F(DdiStepTest, AnUnreadableImageOnDiskAlsoAsksTheSourceWithoutNotingMissing) {
  const auto broken = tmp_.path() / "broken";
  make_ddi(broken, {{"files", {{"Image.dmg.trustcache", {{"size", 3}}}}}});
  const auto fetched = tmp_.path() / "fetched";
  make_ddi(fetched);
  start_phone({{"manifest", {{"$hex", "5151"}}}});
  auto source = std::make_shared<FolderSource>(fetched, &*sim_);
  auto [result, shelf] = run({broken}, source);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(source->calls, 1);
  // "missing" is kept for a folder that wasn't found. One that exists but can't be read, here
  // because of a 3-byte trust cache, sends the step to the source too, with no note made.
  EXPECT_EQ(source->seen->disk_image, std::nullopt);
}

TEST_F(DdiStepTest, FailuresGiveTheirCoreErrorAndReport) {
  using K = MorvaneError::Kind;
  const auto good = tmp_.path() / "good";
  make_ddi(good);
  const auto broken = tmp_.path() / "broken";
  make_ddi(broken, {{"manifest_raw", "not a plist {"}});
  struct Row {
    const char* name;
    json mounter;
    json phone;
    std::vector<fs::path> dirs;
    bool failing_source = false;
    bool silent_server = false;
    K kind;
    std::string_view report;
    std::optional<std::string> disk_image;
  };
  // `disk_image` tells how far the step got: empty when it failed at or before loading a folder,
  // "missing" when no folder was found, "present" when one was loaded and the failure came later.
  // A refused MountImage gives three kinds, depending on the reply's text: a locked phone,
  // developer mode off, or a plain mount failure.
  const Row rows[] = {
      {"locked_phone",
       json::object(),
       {{"locked", true}},
       {good},
       false,
       false,
       K::DeviceLocked,
       "device_locked",
       std::nullopt},
      {"locked_at_mount",
       {{"manifest", {{"$hex", "5151"}}}, {"on", {{"MountImage", {{"reply", {{"Error", "DeviceLocked"}}}}}}}},
       json::object(),
       {good},
       false,
       false,
       K::DeviceLocked,
       "device_locked",
       "present"},
      {"devmode_at_mount",
       {{"manifest", {{"$hex", "5151"}}},
        {"on", {{"MountImage", {{"reply", {{"Error", "Developer mode is not enabled."}}}}}}}},
       json::object(),
       {good},
       false,
       false,
       K::DeveloperModeDisabled,
       "devmode_disabled",
       "present"},
      {"unreadable_folder",
       json::object(),
       json::object(),
       {broken},
       false,
       false,
       K::DdiUnreadable,
       "ddi_unreadable",
       std::nullopt},
      {"nothing_on_disk",
       json::object(),
       json::object(),
       {tmp_.path() / "none"},
       false,
       false,
       K::DdiNotFound,
       "ddi_not_found",
       "missing"},
      {"source_fails",
       json::object(),
       json::object(),
       {tmp_.path() / "none"},
       true,
       false,
       K::DdiDownloadFailed,
       "ddi_download_failed",
       "missing"},
      {"refused_mount",
       {{"manifest", {{"$hex", "5151"}}}, {"on", {{"MountImage", {{"reply", {{"Error", "ImageMountFailed"}}}}}}}},
       json::object(),
       {good},
       false,
       false,
       K::DdiMountFailed,
       "ddi_mount_failed",
       "present"},
      {"silent_signing_server",
       json::object(),
       json::object(),
       {good},
       false,
       true,
       K::DdiMountFailed,
       "ddi_mount_failed",
       "present"},
      {"lookup_refused",
       {{"on", {{"LookupImage", {{"reply", {{"Error", "InternalError"}}}}}}}},
       json::object(),
       {good},
       false,
       false,
       K::Device,
       "device_error",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_phone(row.mounter, row.phone);
    std::shared_ptr<FolderSource> source;
    // The other rows pass a null source, so the error from the disk search comes back as it is:
    // DdiUnreadable for `broken`, DdiNotFound for the absent folder.
    if (row.failing_source) {
      source = std::make_shared<FolderSource>(good, nullptr);
      source->fail = true;
    }
    auto o = options();
    if (row.silent_server) {
      start_signing_server(good, {{"on", {{"request", {{"fault", "silent"}}}}}});
      // Taken again, because the first options were made before the server had an address. The
      // short timeout turns its silence into a quick failure.
      o = options();
      o.signing_server.request_timeout = std::chrono::milliseconds(300);
    }
    const auto start = std::chrono::steady_clock::now();
    auto [result, shelf] = run(row.dirs, source, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind) << result.error().debug();
    EXPECT_EQ(error::ErrorReport::from(result.error()).kind, row.report);
    EXPECT_EQ(shelf.disk_image, row.disk_image);
    // A mount failure carries the phone's iOS version as its text and keeps the underlying device
    // error, which for the silent server is of kind Http.
    if (row.kind == K::DdiMountFailed) {
      EXPECT_EQ(result.error().first_text(), "17.4");
      ASSERT_NE(morvane_core::device::device_error(result.error()), nullptr);
      if (row.silent_server) EXPECT_EQ(morvane_core::device::device_error(result.error())->kind(), corvex::core::CorvexError::Kind::Http);
      EXPECT_TRUE(shelf.cause.has_value());
    }
    // Without this the next row's options would still point at this server.
    tss_.reset();
  }
}

TEST_F(DdiStepTest, AMountFailureOnAPhoneWithoutVersionSaysUnknown) {
  const auto good = tmp_.path() / "good";
  make_ddi(good);
  // The refusal brings about the mount error, and the null ProductVersion leaves no version to put
  // in it, so "unknown" takes its place.
  start_phone({{"manifest", {{"$hex", "5151"}}}, {"on", {{"MountImage", {{"reply", {{"Error", "Nope"}}}}}}}},
              {{"identity", {{"ProductVersion", nullptr}}}});
  auto [result, shelf] = run({good});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), MorvaneError::Kind::DdiMountFailed);
  EXPECT_EQ(result.error().first_text(), "unknown");
  EXPECT_EQ(result.error().message(), "The developer disk image for iOS unknown couldn't be mounted.");
}

TEST_F(DdiStepTest, ChipIdentifierMustBeAnInteger) {
  const auto good = tmp_.path() / "good";
  make_ddi(good);
  // A string of digits is not accepted as a number. The image has been loaded by then, hence
  // "present" below, but the step stops before it asks for a manifest.
  start_phone({{"manifest", {{"$hex", "5151"}}}}, {{"identity", {{"UniqueChipID", "123"}}}});
  auto [result, shelf] = run({good});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), MorvaneError::Kind::Device);
  EXPECT_EQ(morvane_core::device::device_error(result.error())->text(), "UniqueChipID was not an integer");
  EXPECT_EQ(mounter_commands(), (std::vector<std::string>{"LookupImage"}));  // no mount tried
  EXPECT_EQ(shelf.disk_image, "present");
}

TEST_F(DdiStepTest, ANegativeChipIdentifierIsItsBitPattern) {
  start_phone(json::object(), {{"identity", {{"UniqueChipID", -5}}}});
  auto got = run_on_io([&] { return unique_chip_id(provider_); });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // -5 read as unsigned is 2^64 - 5, which is UINT64_MAX - 4; the value is neither rejected nor
  // made positive.
  EXPECT_EQ(*got, UINT64_MAX - 4);
  auto version = run_on_io([&] { return device_ios_version(provider_); });
  EXPECT_EQ(version, "17.4");
}

}  // namespace
}  // namespace morvane_core::pipeline
