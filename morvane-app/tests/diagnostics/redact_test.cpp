// Redaction: the pattern pass, the per-machine steps and the phone and
// computer facts, as one table of edge cases; then the fail-closed rules,
// the input cap and a comparison with an independent reference on Python's
// `re`.
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/diagnostics/redact.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace {

using morvane_app::diagnostics::facts::Computer;
using morvane_app::diagnostics::facts::Phone;
using morvane_app::diagnostics::redact::BuildLayout;
using morvane_app::diagnostics::redact::kInputCap;
using morvane_app::diagnostics::redact::Redactor;
using morvane_app::diagnostics::redact::scrub;
using morvane_core::device::Transport;
using morvane_core::device::Unavailable;
using morvane_core::observe::Shelf;

namespace facts = morvane_app::diagnostics::facts;

morvane_app::dto::DeviceDto device(std::string model, std::string ios, Transport transport,
                                   std::optional<Unavailable> why) {
  morvane_app::dto::DeviceDto d;
  d.udid = "u";
  d.name = "Ann's iPhone";
  d.model = std::move(model);
  d.ios = std::move(ios);
  d.transport = transport;
  if (why) d.unavailable = morvane_app::dto::unavailable_dto(*why);
  return d;
}

// Names of a build toolchain with a package cache and hashed compiler
// sources, so the build-path steps have something to find.
BuildLayout test_layout() {
  return BuildLayout{R"(\.deps)", "cc-19", "tovrelanda"};
}

constexpr std::string_view kHome = "/home/alice";
constexpr std::string_view kAppData = "/home/alice/.local/share/tovrelanda";

std::string clean(std::string_view text, std::vector<std::string> names = {}, std::size_t max_chars = 2000,
                  std::optional<std::string_view> user = "alice") {
  const Redactor r(kHome, user, kAppData, test_layout());
  return r.clean(text, names, max_chars);
}

std::string clean_as(std::string_view user, std::string_view text) {
  return Redactor(std::nullopt, user, std::nullopt).clean(text, {}, 2000);
}

std::string phone_json(const Phone& p) {
  return p.to_json().dump();
}

struct Row {
  const char* name;
  std::function<std::string()> got;
  std::string want;
};

TEST(Redaction, EdgeCases) {
  const std::string hex40 = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0";
  const std::string withheld = "<withheld>";
  const std::vector<Row> rows = {
      // The fixed pattern pass.
      {"empty text", [] { return scrub(""); }, ""},
      {"another user's home", [] { return scrub("/Users/bob/notes.txt"); }, "~/notes.txt"},
      {"a home on another drive", [] { return scrub(R"(C:\Users\bob\x.log)"); }, R"(~\x.log)"},
      // A home folder that ends the text is a home all the same, not a path.
      {"another user's home at the very end", [] { return scrub("in /home/bob"); }, "in ~"},
      {"a home on another drive at the very end", [] { return scrub(R"(at C:\Users\bob)"); }, "at ~"},
      {"a text that is only a home", [] { return scrub("/Users/bob"); }, "~"},
      {"this machine's home at the very end", [] { return clean("in /home/alice"); }, "in ~"},
      {"an absolute path after a space", [] { return scrub("see /var/log/syslog now"); }, "see <path> now"},
      {"a relative source path stays", [] { return scrub("src/diagnostics/redact.cpp"); },
       "src/diagnostics/redact.cpp"},
      {"line and column after a path", [] { return scrub("at /tmp/build/a.cpp:12:5"); }, "at <path>:12:5"},
      {"URL without path", [] { return scrub("https://example.com"); }, "https://example.com"},
      {"URL with a bare slash", [] { return scrub("https://example.com/"); }, "https://example.com/"},
      {"URL with user info, path and query", [] { return scrub("go https://bob:pw@example.com:8443/a/b?c=d now"); },
       "go https://example.com:8443/<redacted> now"},
      {"e-mail address", [] { return scrub("mail ann.lee+x@mail.example.org today"); }, "mail <email> today"},
      {"coordinate pair", [] { return scrub("at 48.8566, 2.3522"); }, "at <coordinate>"},
      {"pair beyond 180", [] { return scrub("48.8566,200.12"); }, "48.8566,200.12"},
      {"pair after a dot", [] { return scrub("1.23.45,6.78"); }, "1.23.45,6.78"},
      {"latitude key", [] { return scrub("latitude = 48.85"); }, "latitude: <coordinate>"},
      {"quoted lat key", [] { return scrub(R"({"lat": 48.85})"); }, "{lat: <coordinate>}"},
      {"device name to the comma", [] { return scrub("device_name=John Smith, next"); },
       "device_name: <redacted>, next"},
      {"quoted device name", [] { return scrub(R"(device_name="John Smith", next)"); },
       "device_name: <redacted>, next"},
      {"device name as a call", [] { return scrub(R"(device_name=Some("John"), next)"); },
       "device_name: <redacted>, next"},
      {"serial number key", [] { return scrub("SerialNumber: F2LXK0ABCD"); }, "SerialNumber: <redacted>"},
      {"plist key pair", [] { return scrub("<key>UniqueDeviceID</key><string>abc</string>"); },
       "UniqueDeviceID: <redacted>"},
      {"key as a call", [] { return scrub(R"(Udid("0000"))"); }, "Udid: <redacted>"},
      {"40-digit udid", [hex40] { return scrub("phone " + hex40 + " gone"); }, "phone <udid> gone"},
      {"8-16 udid", [] { return scrub("phone 00008030-001A2B3C4D5E6F70"); }, "phone <udid>"},
      {"udid glued to a letter, one case", [hex40] { return scrub("x" + hex40); }, "x" + hex40},
      {"udid glued to a letter, mixed case", [] { return scrub("x00008030001A2B3C4D5E6F7000008030001A2B3C"); },
       "<token>"},
      {"uuid", [] { return scrub("id 123e4567-e89b-12d3-a456-426614174000."); }, "id <uuid>."},
      {"32-digit hex run", [] { return scrub("sum 0123456789abcdef0123456789abcdef"); }, "sum <hex>"},
      {"0x with 8 digits stays", [] { return scrub("at 0x12345678"); }, "at 0x12345678"},
      {"0x with 9 digits", [] { return scrub("at 0x123456789"); }, "at <hex>"},
      {"jwt", [] { return scrub("bearer eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl"); }, "bearer <token>"},
      {"24 lower-case and digits stay", [] { return scrub("k abcdefghij0123456789abcd"); },
       "k abcdefghij0123456789abcd"},
      {"24 with an upper-case letter", [] { return scrub("k abcdefghij0123456789abcD"); }, "k <token>"},
      {"package family name stays", [] { return scrub("Microsoft9Store_8wekyb3d8bbwe"); },
       "Microsoft9Store_8wekyb3d8bbwe"},
      {"mac address", [] { return scrub("wifi a4:83:e7:12:34:56 up"); }, "wifi <mac> up"},
      {"mac followed by another pair", [] { return scrub("a4:83:e7:12:34:56:ab"); }, "a4:83:e7:12:34:56:ab"},
      {"ipv4", [] { return scrub("connect to 192.168.1.20 failed"); }, "connect to <ip> failed"},
      {"loopback and any stay", [] { return scrub("127.0.0.1 0.0.0.0"); }, "127.0.0.1 0.0.0.0"},
      {"octet 256 stays", [] { return scrub("10.0.0.256"); }, "10.0.0.256"},
      {"version before stays", [] { return scrub("version 10.1.2.3"); }, "version 10.1.2.3"},
      {"build: before stays", [] { return scrub("build: 1.2.3.4"); }, "build: 1.2.3.4"},
      {"longer dotted number stays", [] { return scrub("1.2.3.4.5"); }, "1.2.3.4.5"},
      {"times stay", [] { return scrub("at 12:34 and 12:34:56"); }, "at 12:34 and 12:34:56"},
      {"ipv6 loopback stays", [] { return scrub("bind ::1"); }, "bind ::1"},
      {"link-local with zone", [] { return scrub("via fe80::1c2a:3b4c%en0 now"); }, "via <ip> now"},
      {"eight groups", [] { return scrub("2001:0db8:0000:0000:0000:ff00:0042:8329"); }, "<ip>"},
      {"hex words without digits stay", [] { return scrub("dead:beef:cafe"); }, "dead:beef:cafe"},
      {"11 digits stay", [] { return scrub("n 12345678901"); }, "n 12345678901"},
      {"12 digits", [] { return scrub("n 123456789012"); }, "n <number>"},
      {"a hex run freed by a later rule",
       [] { return scrub("oneeeeeeeeeeeeeeeee444444444444" + std::string(50, 'e')); },
       "oneeeeeeeeeeeeeeeee<number><hex>"},
      {"a MAC address freed by a later rule", [] { return scrub("123456789012a4:83:e7:12:34:56"); },
       "<number><mac>"},
      {"already redacted key", [] { return scrub("udid: <redacted>"); }, "udid: <redacted>"},
      {"already redacted coordinate", [] { return scrub("lat: <coordinate>"); }, "lat: <coordinate>"},

      // The per-machine steps around it.
      {"clean of an empty text", [] { return clean(""); }, ""},
      {"host private key", [] { return clean("has HostPrivateKey", {}, 5); }, withheld},
      {"root certificate", [] { return clean("root_certificate missing", {}, 5); }, withheld},
      {"escrow bag", [] { return clean("ESCROWBAG", {}, 5); }, withheld},
      {"device public key", [] { return clean("device_public_key=..", {}, 5); }, withheld},
      {"PEM opening line", [] { return clean("-----BEGIN RSA PRIVATE KEY-----\nMIIE", {}, 5); }, withheld},
      {"plain words pass", [] { return clean("hello there"); }, "hello there"},
      {"budget 0 gives empty", [] { return clean("hello", {}, 0); }, ""},
      {"budget cuts inside a placeholder", [] { return clean("at /var/x", {}, 5); }, "at <p"},
      {"two-letter login", [] { return clean_as("al", "al is here"); }, "al is here"},
      {"placeholder login", [] { return clean_as("Data", "Data is here"); }, "Data is here"},
      {"three-letter login as a word", [] { return clean_as("bob", "bob ran bobcat, Bob!"); },
       "<user> ran bobcat, <user>!"},
      {"login with a dot", [] { return clean_as("a.b", "a.b axb"); }, "<user> axb"},
      {"non-ASCII login", [] { return clean_as(" Jürgen ", "Jürgen's log; Jürgens; JÜRGEN"); },
       "<user>'s log; Jürgens; <user>"},
      {"login ending in a combining mark", [] { return clean_as("Jose\u0301", "Jose\u0301 logged in"); },
       "<user> logged in"},
      {"ideographic login", [] { return clean_as("田中太郎", "田中太郎 failed"); }, "<user> failed"},
      {"home of /", [] { return Redactor("/", std::nullopt, std::nullopt).clean("/etc x", {}, 99); },
       "<path> x"},
      {"home with a trailing slash",
       [] { return Redactor("/home/alice/", std::nullopt, std::nullopt).clean("in /home/alice/x", {}, 99); },
       "in ~/x"},
      {"home in upper case", [] { return clean("in /HOME/ALICE/x"); }, "in ~/x"},
      {"home with backslashes", [] { return clean(R"(in \home\alice\x)"); }, R"(in ~\x)"},
      {"home with more letters", [] { return clean("in /home/alicex/y"); }, "in ~x/y"},
      {"app data", [] { return clean("open /home/alice/.local/share/tovrelanda/diagnostics/queue.json"); },
       "open <app data>/diagnostics/queue.json"},
      {"iPhone as a name is skipped", [] { return clean("my iPhone", {"iPhone"}); }, "my iPhone"},
      {"name with another apostrophe", [] { return clean("Ann\u2019s iPhone crashed", {"Ann's iPhone"}); },
       "<iphone name> crashed"},
      {"name inside a word", [] { return clean("rexford", {" Rex "}); }, "<iphone name>ford"},
      // Every mention of a name goes, not only the first.
      {"name at the start and the end", [] { return clean("Rex lost Rex", {"Rex"}); },
       "<iphone name> lost <iphone name>"},
      {"name touching itself", [] { return clean("RexRex", {"Rex"}); }, "<iphone name><iphone name>"},
      {"name in every letter case", [] { return clean("REX, rex and Rex", {"Rex"}); },
       "<iphone name>, <iphone name> and <iphone name>"},
      {"overlapping mentions, left to right", [] { return clean("bobobob", {"bob"}); },
       "<iphone name>o<iphone name>"},
      {"name with either apostrophe, twice",
       [] { return clean("Ann's iPhone, then Ann\u2019s iPhone", {"Ann's iPhone"}); },
       "<iphone name>, then <iphone name>"},
      {"two names, each twice", [] { return clean("Ann met Rex; Rex met Ann", {"Ann", "Rex"}); },
       "<iphone name> met <iphone name>; <iphone name> met <iphone name>"},
      {"registry source",
       [] { return clean("at /home/bob/.deps/registry/src/index.example-1ecc/serde-1.0.1/src/de.rs:12"); },
       "at serde-1.0.1/src/de.rs:12"},
      {"checkout source", [] { return clean("at /home/bob/.deps/git/checkouts/plist-3f2a1b/9e8d7c6/src/lib.rs"); },
       "at plist/src/lib.rs"},
      {"compiler library source", [] { return clean("at /cc-19/0123abcd/library/core/panicking.rs:5"); },
       "at cc-19/library/core/panicking.rs:5"},
      {"own source", [] { return clean("at /home/bob/src/tovrelanda/morvane-app/src/x.cpp:3"); },
       "at tovrelanda/morvane-app/src/x.cpp:3"},
      {"login freed by the pattern pass", [] { return clean("alice123456789012 failed"); },
       "<user><number> failed"},
      {"PEM marker joined by a removed frame hash", [] { return clean("-----BEGIN A::h0123456789abcdef-----"); },
       withheld},
      {"frame hash", [] { return clean("morvane_app::run::h0123456789abcdef+0x1c"); }, "morvane_app::run+0x1c"},

      // Phone and computer facts.
      {"ios 17.4.1", [] { return facts::ios("17.4.1"); }, "17.4.1"},
      {"ios 18", [] { return facts::ios("18"); }, "18"},
      {"ios 17.4.1.2", [] { return facts::ios("17.4.1.2"); }, "unknown"},
      {"ios beta", [] { return facts::ios("17.4 beta"); }, "unknown"},
      {"ios empty", [] { return facts::ios(""); }, "unknown"},
      {"model pro max", [] { return facts::model("iPhone 15 Pro Max"); }, "iPhone 15 Pro Max"},
      {"model 16e", [] { return facts::model("iPhone 16e"); }, "iPhone 16e"},
      {"model SE", [] { return facts::model("iPhone SE (3rd gen)"); }, "iPhone SE (3rd gen)"},
      {"product type", [] { return facts::model("iPhone17,3"); }, "iPhone17,3"},
      {"model 8", [] { return facts::model("iPhone 8"); }, "unknown"},
      {"model X", [] { return facts::model("iPhone X"); }, "unknown"},
      {"iPad Pro", [] { return facts::model("iPad Pro"); }, "unknown"},
      {"a personal name", [] { return facts::model("Alice's iPhone"); }, "unknown"},
      {"locked phone",
       [] {
         return phone_json(Phone(device("iPhone 15", "17.5", Transport::Usb, Unavailable::Locked), true, Shelf{},
                                 "none", "system"));
       },
       R"({"model":"iPhone 15","ios":"17.5","transport":"usb","listed_as":"locked","trust":"unknown",)"
       R"("developer_mode":"unknown","disk_image":"unknown","disk_image_source":"system","known_here":true})"},
      {"phone waiting at the trust dialog",
       [] {
         const Phone p(device("iPhone 15", "17.5", Transport::Usb, Unavailable::TrustPending), false, Shelf{}, "none",
                       "none");
         return p.listed_as + " " + p.trust;
       },
       "trust_pending pending"},
      {"untrusted phone",
       [] {
         const Phone p(device("iPhone 15", "17.5", Transport::Usb, Unavailable::NotTrusted), false, Shelf{}, "none",
                       "none");
         return p.listed_as + " " + p.trust;
       },
       "not_trusted not_trusted"},
      {"developer mode pending",
       [] {
         Shelf s;
         s.developer_mode = "off";
         return Phone(device("iPhone 15", "17.5", Transport::Usb, std::nullopt), false, s, "devmode_pending", "none")
             .developer_mode;
       },
       "pending"},
      {"developer mode disabled over the walk's note",
       [] {
         Shelf s;
         s.developer_mode = "on";
         s.disk_image = "mounted";
         return phone_json(Phone(device("x", "1", Transport::Network, std::nullopt), false, s,
                                 "devmode_disabled", "none"));
       },
       R"({"model":"unknown","ios":"1","transport":"network","listed_as":"available","trust":"trusted",)"
       R"("developer_mode":"off","disk_image":"mounted","disk_image_source":"none","known_here":false})"},
      {"last seen", [] { return phone_json(Phone::last_seen("iPhone 14", "17.2", false)); },
       R"({"model":"iPhone 14","ios":"17.2","transport":"usb","listed_as":"not_trusted","trust":"not_trusted",)"
       R"("developer_mode":"unknown","disk_image":"unknown","disk_image_source":"unknown","known_here":false})"},
      {"webview version", [] { return Computer::current("605.1.15").webview; }, "605.1.15"},
      {"webview with letters", [] { return Computer::current("2.50a").webview; }, "unknown"},
      {"webview with brackets", [] { return Computer::current("605 (1)").webview; }, "unknown"},
      {"webview of 24", [] { return Computer::current(std::string(24, '1')).webview; }, std::string(24, '1')},
      {"webview of 25", [] { return Computer::current(std::string(25, '1')).webview; }, "unknown"},
      {"kernel release", [] { return facts::os_version_of("6.1.0-18-amd64"); }, "6.1.0"},
      {"short kernel release", [] { return facts::os_version_of("5.15"); }, "5.15.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got(), row.want);
  }
}

TEST(Redaction, PerMachineStepsNeedUsableInputs) {
  EXPECT_FALSE(Redactor(std::nullopt, "ab", std::nullopt).has_user());
  EXPECT_FALSE(Redactor(std::nullopt, "  UUID ", std::nullopt).has_user());
  EXPECT_TRUE(Redactor(std::nullopt, "abc", std::nullopt).has_user());
  EXPECT_FALSE(Redactor("/", std::nullopt, std::nullopt).has_home());
  EXPECT_FALSE(Redactor("C:\\", std::nullopt, std::nullopt).has_home());
  EXPECT_TRUE(Redactor("/ab", std::nullopt, std::nullopt).has_home());
  EXPECT_FALSE(Redactor(std::nullopt, std::nullopt, "//").has_app_data());
}

TEST(Redaction, ThisBuildKeepsSourcePathsFromItsFolder) {
  const BuildLayout layout = BuildLayout::of_this_build();
  ASSERT_TRUE(layout.packages_folder);
  EXPECT_FALSE(layout.package_cache);
  EXPECT_FALSE(layout.compiler_tag);
  const std::string folder = std::filesystem::path(tov_test::source_dir()).filename().string();
  const Redactor r(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r.clean("at /opt/b/" + folder + "/morvane-app/src/x.cpp:3", {}, 200),
            "at " + folder + "/morvane-app/src/x.cpp:3");
}

TEST(Redaction, InvalidUtf8IsReadWithReplacementCharacters) {
  EXPECT_EQ(scrub("a\xff"
                  "b /etc/x"),
            "a\xEF\xBF\xBD"
            "b <path>");
}

TEST(Redaction, OverlongTextIsCutAtWhiteSpace) {
  // The e-mail address straddles the cap: it must go whole, never leave a
  // half that no rule recognises. ('x' is no hexadecimal digit, so the runs
  // themselves stay.)
  std::string text(kInputCap - 10, 'x');
  text += " ann.lee@example.org tail";
  EXPECT_TRUE(scrub(text) == std::string(kInputCap - 10, 'x'));
  // No white space to cut at: withheld.
  EXPECT_EQ(scrub(std::string(kInputCap + 1, 'x')), "<withheld>");
  EXPECT_EQ(Redactor(std::nullopt, std::nullopt, std::nullopt).clean(std::string(kInputCap + 1, 'x'), {}, 3),
            "<withheld>");
  // Exactly at the cap nothing is cut.
  EXPECT_TRUE(scrub(std::string(kInputCap, 'x')) == std::string(kInputCap, 'x'));
}

TEST(Redaction, TextsThatWouldBacktrackForeverAreWithheldOrFast) {
  // Long runs that a naive backtracking rule would rescan from every start;
  // each must finish quickly with a scrubbed answer.
  const std::vector<std::string> texts = {
      [] {
        std::string s;
        while (s.size() < 60'000) s += "a.";
        return s;
      }(),
      std::string(60'000, 'a') + ".",
      [] {
        std::string s;
        while (s.size() < 60'000) s += "eyJ-";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 60'000) s += "1.11,";
        return s;
      }(),
      "udid=\"" + std::string(60'000, 'x'),
  };
  for (const auto& t : texts) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = scrub(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_NE(out, "<withheld>") << t.substr(0, 20);
    // A guard against rescanning runs from every start (minutes on these
    // texts), not a speed measure: the benchmark and the fuzzer hold that.
    EXPECT_LT(ms.count(), 10'000) << t.substr(0, 20);
  }
}

// Realistic log lines from fragments, ASCII, fixed seed.
std::vector<std::string> generated_lines(std::size_t count) {
  const std::vector<std::string> fragments = {
      "connect failed", "at /home/alice/src/app.cpp:12:5", "see /var/log/syslog", "src/diagnostics/redact.cpp",
      "https://user:pw@example.com:8443/a/b?c=d", "http://example.org/", "mail ann.lee+x@mail.example.org",
      "udid=00008030001A2B3C4D5E6F7000008030001A2B3C", "SerialNumber: F2LXK0ABCD", "device_name=Ann's iPhone",
      R"(device_name="John Smith")", R"({"lat": 48.85, "lon": 2.35})", "48.8566, 2.3522", "1.23.45,6.78",
      "123e4567-e89b-12d3-a456-426614174000", "0x7fff5fbff8a0", "0xdeadbeef", "abcdefghij0123456789abcD",
      "eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl", "a4:83:e7:12:34:56", "192.168.1.20", "version 10.1.2.3",
      "fe80::1c2a:3b4c%en0", "2001:db8::8a2e:370:7334", "12:34:56", "123456789012", "C:\\Users\\bob\\x.log",
      R"(\\server\share\file)", "<key>UDID</key><string>abc</string>", "Udid(\"0000\")", "dead:beef:cafe",
      "latitude = 48.85", "/Users/bob/Library/Logs/x.log", "id=42", "took 1500 ms", "error: -402653103",
      "lockdown: InvalidHostID", "port 62078", "~/notes.txt", "(/tmp/x)", "MAC=AA-BB-CC-DD-EE-FF;",
  };
  const std::vector<std::string> separators = {" ", ", ", "; ", "\n", "\t", " (", ") ", ": ", "=", ""};
  std::mt19937 rng(20240611);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    const std::size_t n = 1 + rng() % 6;
    for (std::size_t k = 0; k < n; ++k) {
      line += fragments[rng() % fragments.size()];
      line += separators[rng() % separators.size()];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(Redaction, AgreesWithTheReferenceOnPythonRe) {
  if (!tov_test::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const BuildLayout layout = test_layout();
  const Redactor r(kHome, "alice", kAppData, layout);
  const std::vector<std::string> names = {"Ann's iPhone", "Rex"};

  nlohmann::json request;
  request["redactor"] = {{"home", kHome},
                         {"user", "alice"},
                         {"app_data", kAppData},
                         {"layout",
                          {{"package_cache", *layout.package_cache},
                           {"compiler_tag", *layout.compiler_tag},
                           {"packages_folder", *layout.packages_folder}}}};
  const auto lines = generated_lines(600);
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every other line through the whole clean, the rest through scrub alone.
    const bool whole = i % 2 == 0;
    request["cases"].push_back(
        {{"text", lines[i]}, {"names", names}, {"max_chars", whole ? nlohmann::json(400) : nlohmann::json(nullptr)}});
    ours.push_back(whole ? r.clean(lines[i], names, 400) : scrub(lines[i]));
  }
  const std::string input = request.dump();
  const auto path = tov_test::write_temp(platform::Bytes(reinterpret_cast<const std::byte*>(input.data()),
                                                         reinterpret_cast<const std::byte*>(input.data() + input.size())),
                                         "cases.json");
  const auto result = tov_test::run_peer(tov_test::source_path("/morvane-app/tests/diagnostics/redact_reference.py"),
                                         {"cases"}, tov_test::Stderr::inherit, path);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  ASSERT_EQ(result.status, 0);
  const auto theirs = nlohmann::json::parse(result.text());
  ASSERT_EQ(theirs.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "input: " << lines[i];
  }
}

}  // namespace
