// The image-mounter client against the simulated phone's image mounter
// (tests/sim/tovsim/image_mounter.py) and the stand-in signing server
// (tests/sim/signing_server.py). The sim logs every request with the
// problems it found in its keys and types, and hashes uploads with hashlib.
#include "corvex/mobile_image_mounter/image_mounter.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvex/provider/provider.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "platform/plist/plist.hpp"
#include "sim_process.hpp"
#include "device_support.hpp"
#include "manifest_fixture.hpp"
#include "test_paths.hpp"

namespace corvex::mobile_image_mounter {
namespace {

namespace plist = platform::plist;
using nlohmann::json;
using testing::run_on_io;

constexpr std::string_view kService = "com.apple.mobile.mobile_image_mounter";
// The value needs 49 bits, so the signing server's "ecid" check would notice if it were cut to 32
// bits on the way.
constexpr std::uint64_t kChip = 0x1A2B3C4D5E6F7;  // the sim phone's UniqueChipID
// 64 hex digits, which stand for 32 bytes of 0xaa.
const std::string kNonceHex(64, 'a');

// Writes two lower-case digits per byte, zero-padded, the form in which `hashlib` prints digests,
// so the strings can be compared directly. The cast is needed because `std::byte` is not formatted
// as a number.
std::string hex(platform::ByteSpan b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", static_cast<unsigned>(x));
  return out;
}

// Decodes base64 by collecting six bits per character and emitting a byte whenever eight are
// available. For "UVE=" the values are 20, 21 and 4: after V there are 12 bits, giving 0x51 with 4
// left over; after E there are 10, giving 0x51 again, and the last 2 bits are dropped. The result
// is "5151".
std::string b64_to_hex(const std::string& b64) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : b64) {
    auto pos = chars.find(c);
    // Skips the padding sign and line breaks, which carry no data bits.
    if (pos == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask is needed because the buffer is not cleared: older bits stay above the eight
      // wanted ones and are eventually shifted out of the unsigned value.
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return hex(platform::as_bytes(bytes));
}

// Gives the same bytes for the same size and seed, so a test can build its expected data
// separately. The sequence repeats every 251 bytes, which does not line up with power-of-two block
// sizes: with seed 3, byte 0 is 3 but byte 65536 is 77, so a block sent twice or out of place
// changes the digest.
platform::Bytes pattern(std::size_t n, unsigned seed) {
  platform::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<unsigned char>((i * 13 + seed) % 251));
  return out;
}

// Shared by the simulated phone and the signing server's expectations, so what the phone reports
// and what the server looks for agree unless a test changes one of them.
json image_identifiers() {
  return {{"BoardId", 12},
          {"ChipID", 0x8110},
          {"Ap,ProductType", "iPhone15,2"},
          {"Ap,Target", "D73AP"},
          {"SecurityDomain", 1}};
}

// Holds what the tests share: a build manifest kept both in memory and on disk, the phone, an
// optional signing server and the provider. A test calls `start_phone` before it uses `provider_`
// or reads the log, and `start_signing_server` before `options`, which copies the server's URL.
class ImageMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("mounter-test-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    auto xml = plist::to_xml(plist::Value(corvex::testing::build_manifest()));
    ASSERT_TRUE(xml.has_value());
    manifest_ = *xml;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the signing server later finds it complete.
    std::ofstream(dir_ / "BuildManifest.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(manifest_.data()), static_cast<std::streamsize>(manifest_.size()));
  }
  void TearDown() override {
    // The sim reports its own bugs as "error" records.
    if (sim_) EXPECT_TRUE(records("error").empty());
    std::filesystem::remove_all(dir_);
  }

  // A phone whose image mounter has `options` (kind and TLS set here).
  void start_phone(json options, bool ssl = false) {
    options["kind"] = "image_mounter";
    options["ssl"] = ssl;
    // `emplace` leaves an existing key alone, so a test that passes its own identifiers or nonce
    // keeps them, unlike kind and ssl above, which are overwritten.
    options.emplace("identifiers", image_identifiers());
    options.emplace("nonce", json{{"$hex", kNonceHex}});
    json config = {{"key_type", "ec"}, {"phones", {{{"services", {{std::string(kService), options}}}}}}};
    auto sim = tovsim::SimProcess::start(config);
    ASSERT_TRUE(sim) << sim.error();
    // Replaces the phone of an earlier call and its log with it, so the tests that loop over rows
    // see records from the current row alone.
    sim_.emplace(std::move(*sim));
    const auto& phone = sim_->ready()["phones"][0];
    usbmuxd::UsbmuxdDevice device{usbmuxd::Connection::usb(), phone["udid"].get<std::string>(), 1};
    // Rebuilt with each phone, because the socket path belongs to the simulator just started.
    provider_.emplace(device.to_provider(usbmuxd::UsbmuxdAddr::UnixSocket{sim_->socket_path()}, std::string(provider::kClientLabel)));
  }

  void start_signing_server(json config = json::object()) {
    config.emplace("ticket", json{{"$hex", "7715"}});
    // Tells the server what a correct signing request contains. It is given the path of the
    // manifest file, while the client gets the same bytes from `manifest_`, so both work from one
    // manifest.
    config.emplace("expect", json{{"board_id", 12},
                                  {"chip_id", 0x8110},
                                  {"ecid", kChip},
                                  {"nonce", {{"$hex", kNonceHex}}},
                                  {"identifiers", image_identifiers()},
                                  {"build_manifest", (dir_ / "BuildManifest.plist").string()}});
    tovsim::SimOptions options;
    options.script = tov_test::source_path("/tests/sim/signing_server.py");
    auto server = tovsim::SimProcess::start(config, options);
    ASSERT_TRUE(server) << server.error();
    tss_.emplace(std::move(*server));
  }

  // Time limits are generous here, and the tests that provoke a time-out shorten them. Without a
  // signing server the URL falls back to a fixed local address, so those tests do not depend on a
  // public server.
  MounterOptions options() const {
    MounterOptions o;
    o.reply_timeout = std::chrono::seconds(10);
    o.upload_timeout = std::chrono::seconds(20);
    o.signing_server.base_url = tss_ ? tss_->ready()["url"].get<std::string>() : "http://127.0.0.1:9";
    o.signing_server.request_timeout = std::chrono::seconds(10);
    return o;
  }

  // Requests of the image mounter in order, and how many connections
  // lockdown started for it.
  std::vector<json> mounter_requests() const {
    std::vector<json> out;
    for (auto& r : sim_->requests("service")) {
      if (r.value("service", "") == kService) out.push_back(r);
    }
    return out;
  }
  // Counts how often lockdown was asked to start this service, which equals the number of mounter
  // connections requested. Starts of other services are left out.
  std::size_t service_starts() const {
    std::size_t n = 0;
    for (auto& r : sim_->requests("lockdown", "StartService")) n += r["body"]["Service"] == kService ? 1 : 0;
    return n;
  }
  std::vector<json> records(std::string_view event) const {
    std::vector<json> out;
    for (auto& r : sim_->requests()) {
      if (r.value("event", "") == event) out.push_back(r);
    }
    return out;
  }
  static std::vector<std::string> commands(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["request"].get<std::string>());
    return out;
  }
  // Passes when there are no requests at all, so the callers compare the list of commands first.
  void expect_no_problems() const {
    for (const auto& r : mounter_requests()) EXPECT_EQ(r["problems"], json::array()) << r.dump();
  }

  std::filesystem::path dir_;
  platform::Bytes manifest_;
  std::optional<tovsim::SimProcess> sim_;
  std::optional<tovsim::SimProcess> tss_;
  std::optional<provider::UsbmuxdProvider> provider_;
};

// The phone already holds a manifest for this image, so the mount takes the short path: ask for
// the manifest by digest, upload, mount, all on one connection and inside TLS. No signing server
// is started.
TEST_F(ImageMounterTest, APhoneHoldingTheManifestNeedsNoSigningServer) {
  start_phone({{"manifest", {{"$hex", "5151"}}}}, /*ssl=*/true);
  const auto image = pattern(65'537, 3);
  const auto trust_cache = pattern(300, 4);
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
    auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
    if (!mounter) co_return std::unexpected(mounter.error());
    co_return co_await mounter->mount_personalized_with_callback(
        *provider_, image, trust_cache, manifest_, std::nullopt, kChip,
        [&](std::size_t i, std::size_t last) -> asio::awaitable<void> {
          progress.emplace_back(i, last);
          co_return;
        });
  });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The image is one byte longer than 65,536, so it goes up in two pieces. The callback gets the
  // index of the piece and the last index, hence 0 and 1, with 1 as the last index both times.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));

  auto requests = mounter_requests();
  EXPECT_EQ(commands(requests),
            (std::vector<std::string>{"QueryPersonalizationManifest", "ReceiveBytes", "MountImage"}));
  expect_no_problems();
  EXPECT_EQ(service_starts(), 1u);
  // The digest asked about is the SHA-384 of the bytes the phone received.
  auto uploads = records("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["size"], 65'537);
  EXPECT_EQ(uploads[0]["ok"], true);
  EXPECT_EQ(b64_to_hex(requests[0]["body"]["ImageSignature"]["$data"]), uploads[0]["sha384"].get<std::string>());
  // "UVE=" is 0x51 0x51, the manifest set on the phone, so the answer to the query is passed on
  // unchanged as the upload's signature.
  EXPECT_EQ(requests[1]["body"]["ImageSignature"], (json{{"$data", "UVE="}}));
  // 300 bytes make 100 groups of three, each written as four characters, so 400 characters mean
  // the whole trust cache arrived.
  EXPECT_EQ(requests[2]["body"]["ImageTrustCache"]["$data"].get<std::string>().size(), 400u);
  EXPECT_EQ(records("mounted").size(), 1u);
}

// Here the manifest query finds nothing, so the client reconnects, reads the identifiers and the
// nonce, gets a ticket from the signing server and uses it as the signature.
TEST_F(ImageMounterTest, APhoneWithoutManifestGetsTheSignedTicket) {
  // The ticket must equal the one `start_signing_server` hands out, and the trust cache must use
  // the size and seed of the `trust_cache` below, since the phone compares what it receives with
  // these.
  start_phone({{"ticket", {{"$hex", "7715"}}}, {"trust_cache", {{"$hex", hex(pattern(300, 4))}}}});
  start_signing_server();
  const auto image = pattern(1000, 5);
  const auto trust_cache = pattern(300, 4);
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
    auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
    if (!mounter) co_return std::unexpected(mounter.error());
    co_return co_await mounter->mount_personalized(*provider_, image, trust_cache, manifest_, std::nullopt, kChip);
  });
  ASSERT_TRUE(got.has_value()) << got.error().debug();

  // A fresh connection carries the signing-server exchange, upload and mount.
  EXPECT_EQ(service_starts(), 2u);
  auto requests = mounter_requests();
  EXPECT_EQ(commands(requests),
            (std::vector<std::string>{"QueryPersonalizationManifest", "QueryPersonalizationIdentifiers", "QueryNonce",
                                      "ReceiveBytes", "MountImage"}));
  EXPECT_NE(requests[0]["conn"], requests[1]["conn"]);
  // The nonce query, upload and mount must share the connection that began with the identifiers
  // query; the first query stays alone on the old one.
  for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i]["conn"], requests[1]["conn"]);
  expect_no_problems();
  // "dxU=" is 0x77 0x15, the ticket from the signing server.
  EXPECT_EQ(requests[3]["body"]["ImageSignature"], (json{{"$data", "dxU="}}));

  auto tss = tss_->requests("tss");
  ASSERT_EQ(tss.size(), 1u);
  // The server lists the differences between the request and its expectations, so an empty list
  // covers board, chip, nonce, identifiers and manifest at once.
  EXPECT_EQ(tss[0]["problems"], json::array()) << tss[0]["problems"].dump(2);
  EXPECT_EQ(records("mounted").size(), 1u);
}

TEST_F(ImageMounterTest, LookupAndMountOutcomes) {
  start_phone({{"mounted", true},
               {"mounted_signature", {{"$hex", "abcd"}}},
               {"on", {{"MountImage", {{"reply", {{"Status", "Complete"}, {"Extra", 1}}}, {"times", 1}}}}}});
  auto got = run_on_io([&]() -> asio::awaitable<std::vector<std::expected<platform::Bytes, core::CorvexError>>> {
    std::vector<std::expected<platform::Bytes, core::CorvexError>> out;
    auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
    out.push_back(co_await mounter->lookup_image("Personalized"));
    out.push_back(co_await mounter->lookup_image("Developer"));
    auto mounted = co_await mounter->mount_image("Personalized", platform::Bytes{std::byte{1}}, std::nullopt,
                                                 plist::Value(plist::Dictionary{{"a", 1}}));
    // Turns a successful mount into an empty byte string so that its result fits the same vector
    // as the two lookups.
    out.push_back(mounted ? std::expected<platform::Bytes, core::CorvexError>{} : std::unexpected(mounted.error()));
    co_return out;
  });
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(*got[0], (platform::Bytes{std::byte{0xab}, std::byte{0xcd}}));
  ASSERT_FALSE(got[1].has_value());  // the sim answers an empty array
  EXPECT_EQ(got[1].error().kind(), core::CorvexError::Kind::NotFound);
  EXPECT_TRUE(got[2].has_value()) << got[2].error().debug();  // further keys are ignored
  auto requests = mounter_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The trust cache was passed as `nullopt`, so its key is absent, while the info dictionary
  // appears as the last key.
  EXPECT_EQ(requests[2]["keys"], (json{"Command", "ImageType", "ImageSignature", "ImageInfoPlist"}));
}

// Spoils one answer per row on the short path, which needs no signing server. "ReceiveBytes" is
// the acknowledgement before the data and "ReceiveBytes:Complete" the confirmation after it.
// Status text is compared with case, a number counts as a missing status, and an "Error" reply
// maps to its own kind.
TEST_F(ImageMounterTest, StatusAndRefusalTable) {
  using K = core::CorvexError::Kind;
  struct Row {
    const char* name;
    json rules;
    K kind;
    std::string text = {};
  };
  const Row rows[] = {
      {"ack_other_case",
       {{"ReceiveBytes", {{"reply", {{"Status", "receivebytesack"}}}}}},
       K::UnexpectedResponse,
       "expected ReceiveBytesAck Status in upload response"},
      {"ack_missing",
       {{"ReceiveBytes", {{"reply", {{"Other", 1}}}}}},
       K::UnexpectedResponse,
       "missing Status in ReceiveBytes response"},
      {"complete_other",
       {{"ReceiveBytes:Complete", {{"reply", {{"Status", "Failed"}}}}}},
       K::UnexpectedResponse,
       "expected Complete Status after image upload"},
      {"complete_missing",
       {{"ReceiveBytes:Complete", {{"reply", {{"Status", 1}}}}}},
       K::UnexpectedResponse,
       "missing Status after image upload"},
      {"mount_other",
       {{"MountImage", {{"reply", {{"Status", "Busy"}}}}}},
       K::UnexpectedResponse,
       "expected Complete Status in MountImage response"},
      {"mount_missing",
       {{"MountImage", {{"reply", json::object()}}}},
       K::UnexpectedResponse,
       "missing Status in MountImage response"},
      {"mount_locked", {{"MountImage", {{"reply", {{"Error", "DeviceLocked"}}}}}}, K::DeviceLocked},
      {"mount_devmode",
       {{"MountImage", {{"reply", {{"Error", "Developer mode is not enabled."}}}}}},
       K::DeveloperModeNotEnabled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_phone({{"manifest", {{"$hex", "5151"}}}, {"on", row.rules}});
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
      auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
      if (!mounter) co_return std::unexpected(mounter.error());
      // The temporary images live until the end of this full statement, and so until the awaited
      // mount has finished.
      co_return co_await mounter->mount_personalized(*provider_, pattern(10, 1), pattern(3, 1), manifest_, std::nullopt,
                                                     kChip);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), row.kind) << got.error().debug();
    if (!row.text.empty()) EXPECT_EQ(got.error().text(), row.text);
  }
}

// With no bytes to send, the progress callback must not run, yet the phone still logs one upload
// of size 0. The two 0x51 bytes passed as the signature match the manifest set on the phone.
TEST_F(ImageMounterTest, AnEmptyImageOnlyFlushes) {
  start_phone({{"manifest", {{"$hex", "5151"}}}});
  int calls = 0;
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
    auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
    co_return co_await mounter->upload_image_with_progress("Personalized", {}, platform::Bytes(2, std::byte{0x51}),
                                                           [&](std::size_t, std::size_t) -> asio::awaitable<void> {
                                                             ++calls;
                                                             co_return;
                                                           });
  });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(calls, 0);
  auto uploads = records("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["size"], 0);
}

TEST_F(ImageMounterTest, ASilentPhoneTimesOut) {
  struct Row {
    const char* name;
    json rules;
    bool ssl;  // a time-out must also cut a read inside TLS
  };
  const Row rows[] = {
      // The manifest query's time-out sends the mount to the signing
      // server on a fresh connection, where the phone is silent again.
      {"no_reply", {{"*", {{"fault", "silent"}}}}, false},
      {"no_ack", {{"ReceiveBytes", {{"fault", "silent"}}}}, true},
      {"bytes_taken_never_confirmed", {{"ReceiveBytes:Complete", {{"fault", "silent"}}}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_phone({{"manifest", {{"$hex", "5151"}}}, {"on", row.rules}}, row.ssl);
    auto o = options();
    // Replies and the upload have separate limits. Both are shortened so that a silent phone ends
    // the row quickly.
    o.reply_timeout = std::chrono::milliseconds(300);
    o.upload_timeout = std::chrono::milliseconds(600);
    const auto start = std::chrono::steady_clock::now();
    auto got = run_on_io([&]() -> asio::awaitable<std::pair<std::expected<void, core::CorvexError>, bool>> {
      auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, o);
      // Reports the connection as still open, so a failed connect cannot pass for the mount
      // time-out this test expects.
      if (!mounter) co_return std::pair{std::expected<void, core::CorvexError>(std::unexpected(mounter.error())), true};
      auto r = co_await mounter->mount_personalized(*provider_, pattern(200'000, 1), pattern(3, 1), manifest_,
                                                    std::nullopt, kChip);
      co_return std::pair{std::move(r), mounter->connected()};
    });
    // Five seconds is below the 10 and 20 second limits from `options`, so the row fails if the
    // client ignores the shortened ones.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(got.first.has_value());
    EXPECT_EQ(got.first.error().kind(), core::CorvexError::Kind::Timeout) << got.first.error().debug();
    EXPECT_FALSE(got.second);  // the connection is dropped after a time-out
  }
}

// The phones here hold no manifest, so each mount goes through the signing exchange, which breaks
// at a different step in each row: the phone's identifiers, its nonce, the choice of a manifest
// identity, or the server's answer.
TEST_F(ImageMounterTest, SigningServerExchangeFailures) {
  using K = core::CorvexError::Kind;
  struct Row {
    const char* name;
    json phone;
    json server_rule;  // null: the normal answer
    K kind;
    std::string text = {};
  };
  // Returns the usual identifiers with some changes: a null removes the key and another value
  // replaces it. `{"BoardId", 99}` changes just the board, and `{"ChipID", nullptr}` leaves the
  // chip out.
  auto ids = [](json changes) {
    json out = image_identifiers();
    for (auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        out.erase(k);
      } else {
        out[k] = v;
      }
    }
    return out;
  };
  // A negative board is an integer with the wrong sign and gets its own message, while a board
  // given as text counts as missing. Board 99 is well formed but matches no identity in the
  // manifest. A server that stays silent gives an `Http` error, not the `Timeout` used for a
  // silent phone.
  const Row rows[] = {
      {"no_identifiers",
       {{"on", {{"QueryPersonalizationIdentifiers", {{"reply", {{"Status", "Complete"}}}}}}}},
       nullptr,
       K::UnexpectedResponse,
       "missing PersonalizationIdentifiers dictionary in response"},
      {"board_negative",
       {{"identifiers", ids({{"BoardId", -1}})}},
       nullptr,
       K::UnexpectedResponse,
       "BoardId is not an unsigned integer"},
      {"board_text",
       {{"identifiers", ids({{"BoardId", "12"}})}},
       nullptr,
       K::UnexpectedResponse,
       "missing BoardId in personalization identifiers"},
      {"chip_missing",
       {{"identifiers", ids({{"ChipID", nullptr}})}},
       nullptr,
       K::UnexpectedResponse,
       "missing ChipID in personalization identifiers"},
      {"nonce_text",
       {{"on", {{"QueryNonce", {{"reply", {{"PersonalizationNonce", "x"}}}}}}}},
       nullptr,
       K::UnexpectedResponse,
       "missing PersonalizationNonce data in response"},
      {"no_identity_for_phone", {{"identifiers", ids({{"BoardId", 99}})}}, nullptr, K::BadBuildManifest},
      {"answer_not_a_dictionary",
       json::object(),
       {{"reply", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist><array/></plist>"}},
       K::UnexpectedResponse,
       "TSS response is not a dictionary"},
      {"refused",
       json::object(),
       {{"reply", "STATUS=94&MESSAGE=not eligible"}},
       K::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=not eligible)"},
      {"silent_server", json::object(), {{"fault", "silent"}}, K::Http},
  };
  // One server serves the whole table and gets new rules per row, whereas the phone is started
  // afresh because its faults are part of its configuration.
  start_signing_server();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_phone(row.phone);
    // Sent even when empty, so that a rule set for an earlier row does not carry over to the next.
    json on = json::object();
    if (!row.server_rule.is_null()) on["request"] = row.server_rule;
    ASSERT_EQ(tss_->command({{"cmd", "update"}, {"set", {{"on", on}}}})["ok"], true);
    auto o = options();
    o.signing_server.request_timeout = std::chrono::milliseconds(500);
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
      auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, o);
      if (!mounter) co_return std::unexpected(mounter.error());
      co_return co_await mounter->mount_personalized(*provider_, pattern(10, 1), pattern(3, 1), manifest_, std::nullopt,
                                                     kChip);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), row.kind) << got.error().debug();
    if (!row.text.empty()) EXPECT_EQ(got.error().text(), row.text);
    // A failure in the exchange must stop the mount before image data is sent.
    EXPECT_TRUE(records("upload").empty());
  }
}

TEST_F(ImageMounterTest, ABuildManifestThatIsNoDictionaryIsAPlistError) {
  start_phone(json::object());
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
    auto mounter = co_await mobile_image_mounter::ImageMounter::connect(*provider_, options());
    // In the old text form of property lists this is an array of two items, so it is no usable
    // manifest. With neither a manifest on the phone nor a signing server running, the `Plist`
    // kind shows that the mount stops at reading the manifest and not at a later network error.
    co_return co_await mounter->mount_personalized(*provider_, pattern(10, 1), pattern(3, 1),
                                                   platform::as_bytes("(1, 2)"), std::nullopt, kChip);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::Plist);
}

}  // namespace
}  // namespace corvex::mobile_image_mounter
