// The help and feedback commands through the application's own dispatcher:
// links and the support page opened through a stubbed desktop opener,
// support details on the clipboard, the Apple Devices commands recorded
// with diagnostics, and feedback against a stand-in for the maker's service
// (each answer, the clipboard and mail-draft fallback); and the mail link's
// encoding and cut.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane_app/commands/app.hpp"
#include "morvane_app/commands/feedback.hpp"
#include "morvane_app/dispatch/dispatch.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/invoke.hpp"
#include "service_stand_in.hpp"
#include "test_app.hpp"

namespace {

using json = nlohmann::json;
namespace app = morvane_app::commands::app;
namespace feedback = morvane_app::commands::feedback;

// One command's answer as the page would get it. The body stays null when the outcome is plain
// text, as for a missing argument, so such an answer shows only as ok being false.
struct Reply {
  bool ok = false;
  json body;
  // Successful answers are null or a plain string such as "sent", not an object, and give an empty
  // kind here.
  [[nodiscard]] std::string kind() const { return body.is_object() ? body.value("kind", "") : ""; }
};

// An application without a window whose host records the clipboard and the
// opened addresses, and can refuse either.
class Rig {
 public:
  explicit Rig(tov_test::AppOptions options = {}) {
    // The runtime starts first because the application is made on its executor.
    runtime_.start();
    auto [app, host] = tov_test::make_app(runtime_.executor(), std::move(options));
    app_.emplace(app);
    host_ = host;
  }
  ~Rig() {
    // Stopped and joined before the members are destroyed, so no worker thread still uses the
    // application or the host while they go.
    runtime_.stop();
    runtime_.join();
  }

  Reply call(std::string_view name, const json& args) {
    // The arguments cross from the tests' JSON library to the platform's own as text.
    auto parsed = platform::json::parse(args.dump());
    EXPECT_TRUE(parsed.has_value());
    std::promise<platform::shell::Outcome> promise;
    auto answered = promise.get_future();
    platform::shell::Responder responder(std::string(name),
                                         [&promise](platform::shell::Outcome o) { promise.set_value(std::move(o)); });
    platform::shell::Invocation invocation{*app_, platform::shell::Args(std::string(name), std::move(*parsed)),
                                           std::move(responder)};
    EXPECT_TRUE(morvane_app::dispatch::dispatch(invocation)) << name;
    // The answer may come from a worker thread, so the call waits for it, up to 30 seconds; a
    // command that stays silent then fails the test instead of hanging it.
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    const auto outcome = answered.get();
    Reply r;
    r.ok = outcome.kind == platform::shell::Outcome::Kind::value;
    // Values and errors both carry JSON. Text is not parsed, since it need not be JSON at all.
    if (outcome.kind != platform::shell::Outcome::Kind::text) r.body = json::parse(outcome.body);
    return r;
  }

  tov_test::RecordingHost& host() { return *host_; }
  platform::shell::AppHandle& handle() { return *app_; }

 private:
  // Declared first and so destroyed last, after the application that runs on it.
  platform::runtime::Runtime runtime_{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<tov_test::RecordingHost> host_;
};

// The udid and the name are there to be left out: the texts and payloads expected below carry the
// model and the iOS version alone.
const json kDevice = {{"udid", "u1"}, {"name", "Alice's iPhone"}, {"model", "iPhone 15 Pro"}, {"ios", "17.4.1"},
                      {"supported", true}};

TEST(OpenLink, TheTableOpensItsAddressesAndNothingElse) {
  Rig rig;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"docs_home", "https://docs.tovrelanda.app/"},
      {"docs_connection", "https://docs.tovrelanda.app/troubleshooting/connection"},
      {"docs_routes", "https://docs.tovrelanda.app/troubleshooting/routes"},
      {"support_mail", "mailto:support@tovrelanda.app"},
      {"developer_mode_docs", std::string(app::kLinks.developer_mode)},
  };
  std::vector<std::string> expected;
  for (const auto& [name, address] : rows) {
    const auto r = rig.call("open_link", {{"name", name}});
    EXPECT_TRUE(r.ok) << name;
    EXPECT_TRUE(r.body.is_null());
    expected.push_back(address);
  }
  // Names are matched exactly. Another case, a trailing space or an address in place of a name is
  // unknown.
  for (const char* name : {"Docs_home", "DOCS_HOME", "", "docs_home ", "file:///etc/passwd"}) {
    const auto r = rig.call("open_link", {{"name", name}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.kind(), "unknown_link");
    EXPECT_EQ(r.body["hint"], "Open tovrelanda.app/support in your browser.");
    EXPECT_EQ(r.body["transient"], false);
  }
  // Comparing the whole list shows the order of the openings and also that the refused names
  // opened nothing.
  EXPECT_EQ(rig.host().opened(), expected);

  // A known name whose page the desktop will not open gets its own kind, distinct from an unknown
  // name.
  rig.host().fail_opener(true);
  const auto r = rig.call("open_link", {{"name", "docs_home"}});
  EXPECT_EQ(r.kind(), "link_unavailable");
  EXPECT_EQ(r.body["message"], "That page couldn't be opened.");
}

// The packs folder opens as the program's own folder (made when missing),
// its address escaped so that any name is the same folder; nothing the page
// sends becomes part of it, and a file in its place is never handed over.
TEST(OpenLink, ThePacksFolderIsTheOnlyFolderItOpens) {
  // mkdtemp replaces the six X characters in place, which is why the template is held in a string
  // that can be changed.
  std::string t = (std::filesystem::temp_directory_path() / "tov-packs-folder-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const std::filesystem::path root = t;
  struct Row {
    const char* name;
    std::optional<std::string> packs_variable;  // MORVANE_PACKS_DIR, relative to root
    bool opener_works;
    std::string opened;  // relative to root's address; empty: nothing opened
    std::string kind;    // empty: null answer
  };
  const Row rows[] = {
      {"made in the data folder", std::nullopt, true, "/data/packs", ""},
      {"a name that needs escaping", "/a b#c%d?é", true, "/a%20b%23c%25d%3F%C3%A9", ""},
      {"a file where the folder should be", "/file.pmtiles", true, "", "packs_folder_unavailable"},
      {"the desktop refuses", std::nullopt, false, "", "packs_folder_unavailable"},
  };
  // Made ahead for the third row, where the packs folder's path leads to this file.
  std::ofstream(root / "file.pmtiles") << "x";
  // The variable is set or removed anew for each row, before its application is made, so one row's
  // folder does not carry over to the next.
  for (const auto& row : rows) {
    if (row.packs_variable) {
      ::setenv("MORVANE_PACKS_DIR", (root.string() + *row.packs_variable).c_str(), 1);
    } else {
      ::unsetenv("MORVANE_PACKS_DIR");
    }
    // Nothing has created the data folder before the first row, so the check after the loop shows
    // that the command made it along with packs inside.
    Rig rig({.data_dir = root / "data", .resource_dir = std::nullopt});
    rig.host().fail_opener(!row.opener_works);
    const auto r = rig.call("open_link", {{"name", "packs_folder"}});
    EXPECT_EQ(r.ok, row.kind.empty()) << row.name;
    EXPECT_EQ(r.kind(), row.kind) << row.name;
    if (!row.kind.empty()) {
      EXPECT_EQ(r.body["hint"], "Open the folder in your file manager and drop the .pmtiles or .mgraph file there.");
      // The message names the folder by its absolute path, so the user can follow the hint by
      // hand.
      EXPECT_NE(r.body["message"].get<std::string>().find("The packs folder /"), std::string::npos) << r.body.dump();
    }
    // The expected address is the escaped root plus the row's ending. In the second row the
    // percent sign itself becomes %25, so "c%d" turns into "c%25d", and é becomes its two UTF-8
    // bytes, %C3%A9.
    const std::vector<std::string> expected =
        row.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{app::file_uri(root) + row.opened};
    EXPECT_EQ(rig.host().opened(), expected) << row.name;
  }
  ::unsetenv("MORVANE_PACKS_DIR");
  EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "packs"));
  std::filesystem::remove_all(root);
  // Without a data folder there is no packs folder to name.
  Rig rig;
  EXPECT_EQ(rig.call("open_link", {{"name", "packs_folder"}}).kind(), "packs_folder_unavailable");
  EXPECT_TRUE(rig.host().opened().empty());
}

TEST(OpenSupport, OnlyTheFiveCodesOpenTheirAnchor) {
  Rig rig;
  for (const char* code : {"device_gone", "device_error", "tunnel_failed", "session_closed", "ddi_mount_failed"}) {
    EXPECT_TRUE(rig.call("open_support", {{"code", code}}).ok) << code;
  }
  // The code itself is the anchor on the support page.
  EXPECT_EQ(rig.host().opened().back(), "https://tovrelanda.app/support#ddi_mount_failed");
  // A code the program uses elsewhere, device_locked, is refused because it is not one of the
  // five. So is a valid code with something added or in another case.
  for (const char* code : {"device_locked", "", "Device_gone", "device_gone#x", "x\"><script>"}) {
    const auto r = rig.call("open_support", {{"code", code}});
    EXPECT_EQ(r.kind(), "invalid_support_code") << code;
    EXPECT_EQ(r.body["hint"], "Copy the code and open tovrelanda.app/support by hand.");
  }
  // Still the five from the first loop: the refused codes opened nothing.
  EXPECT_EQ(rig.host().opened().size(), 5u);
  rig.host().fail_opener(true);
  const auto r = rig.call("open_support", {{"code", "session_closed"}});
  EXPECT_EQ(r.kind(), "support_page_unavailable");
  EXPECT_EQ(r.body["hint"], "Open tovrelanda.app/support in your browser and find the error code.");
}

TEST(CopySupportDetails, TwoOrThreeLinesAndNoTrailingLineFeed) {
  Rig rig;
  ASSERT_TRUE(rig.call("copy_support_details",
                       {{"kind", "tunnel_failed"}, {"message", "The tunnel dropped."}, {"device", nullptr}})
                  .ok);
  EXPECT_EQ(rig.host().clipboard(), "Tovrelanda 0.3.5 (Linux)\nError: The tunnel dropped. (tunnel_failed)");
  ASSERT_TRUE(rig.call("copy_support_details", {{"kind", "k"}, {"message", "M"}, {"device", kDevice}}).ok);
  // With a device there is a third line. A null device, as above, or an absent one, as below,
  // leaves it out.
  EXPECT_EQ(rig.host().clipboard(), "Tovrelanda 0.3.5 (Linux)\nError: M (k)\nDevice: iPhone 15 Pro, iOS 17.4.1");
  ASSERT_TRUE(rig.call("copy_support_details", {{"kind", ""}, {"message", ""}}).ok);
  EXPECT_EQ(rig.host().clipboard(), "Tovrelanda 0.3.5 (Linux)\nError:  ()");
  // The message is required, so leaving it out is an error in the arguments.
  EXPECT_FALSE(rig.call("copy_support_details", {{"kind", "k"}}).ok);

  rig.host().fail_clipboard(true);
  const auto r = rig.call("copy_support_details", {{"kind", "k"}, {"message", "other"}});
  EXPECT_EQ(r.kind(), "clipboard_unavailable");
  // The failed copy leaves the text of the last successful one on the clipboard.
  EXPECT_EQ(rig.host().clipboard(), "Tovrelanda 0.3.5 (Linux)\nError:  ()");
  EXPECT_EQ(app::display_platform("macos"), "macOS");
  EXPECT_EQ(app::display_platform("windows"), "Windows");
  // A platform without a display name of its own is shown as it was given.
  EXPECT_EQ(app::display_platform("haiku"), "haiku");
}

TEST(AppleDevices, AlwaysTheWrongPlatform) {
  Rig rig;
  for (const char* name : {"install_apple_devices", "open_apple_devices"}) {
    const auto r = rig.call(name, json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.kind(), "apple_devices_wrong_platform");
    EXPECT_EQ(r.body["message"], "Apple Devices is only required on Windows.");
    // The advice is the Linux one: the multiplexer is usbmuxd.
    EXPECT_EQ(r.body["hint"],
              "On Linux, the usbmuxd service connects iPhones: install the usbmuxd package if the iPhone service is "
              "unavailable.");
  }
  // Even the command that opens Apple Devices hands nothing to the desktop here.
  EXPECT_TRUE(rig.host().opened().empty());
}

TEST(FeedbackRules, LengthsAreCountedInCodePointsAfterTrimming) {
  const auto too_short = feedback::validate("123456789");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().kind, "feedback_too_short");
  // These 25 characters are long enough as typed, but 5 remain once the spaces are trimmed.
  EXPECT_FALSE(feedback::validate(std::string(20, ' ') + "abcde"));
  // The ideographic space U+3000 is trimmed as well as the ASCII ones. Exactly 10 characters
  // remain, which is the shortest message accepted.
  EXPECT_EQ(feedback::validate(" \n\t0123456789\u3000 "), "0123456789");
  std::string emoji;
  // Ten emoji take 40 bytes in UTF-8 but are ten code points, just enough.
  for (int i = 0; i < 10; ++i) emoji += "\U0001F600";
  EXPECT_TRUE(feedback::validate(emoji));
  std::string accents;
  // A thousand é take 2,000 bytes, yet they pass the limit of 1000 because code points are
  // counted.
  for (int i = 0; i < 1000; ++i) accents += "\u00e9";
  EXPECT_TRUE(feedback::validate(accents));
  EXPECT_TRUE(feedback::validate(std::string(1000, 'a')));
  const auto too_long = feedback::validate(std::string(1001, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, "feedback_too_long");
  EXPECT_EQ(too_long.error().hint, "Shorten the message to 1000 characters or fewer.");
}

TEST(FeedbackRules, PayloadAndBody) {
  // Without a device or a fault their keys are left out, not written as null. The comparison is on
  // text, so the order of the keys counts too.
  EXPECT_EQ(feedback::build_payload("0.3.5", "linux", "Ça marche pas", std::nullopt, std::nullopt),
            R"({"message":"Ça marche pas","app_version":"0.3.5","platform":"linux"})");
  morvane_app::dto::DeviceDto d;
  d.model = "iPhone 15 Pro";
  d.ios = "17.4.1";
  EXPECT_EQ(feedback::build_payload("0.3.5", "linux", "m", d, std::string()),
            R"({"message":"m","app_version":"0.3.5","platform":"linux","device_model":"iPhone 15 Pro","device_ios":"17.4.1","fault":""})");
  // The mail shows the platform's display name, Linux, where the payload above carries the plain
  // "linux".
  EXPECT_EQ(feedback::build_body("0.3.5", "linux", "line one\nline two", std::nullopt, std::nullopt),
            "line one\nline two\n\n---\nTovrelanda 0.3.5 (Linux)");
  EXPECT_EQ(feedback::build_body("0.3.5", "macos", "m", d, std::string("tunnel_failed")),
            "m\n\n---\nTovrelanda 0.3.5 (macOS)\nDevice: iPhone 15 Pro, iOS 17.4.1\nLast error: tunnel_failed");
}

TEST(FeedbackRules, MailLinkEncodingAndCut) {
  const std::vector<std::pair<std::string, std::string>> encoded = {
      {"a b", "a%20b"},     {"1+1", "1%2B1"},     {"é", "%C3%A9"},        {"line\nnext", "line%0Anext"},
      {"-._~", "-._~"},     {"a&b=c%", "a%26b%3Dc%25"}, {"AZaz09", "AZaz09"}, {"?#/", "%3F%23%2F"},
  };
  // Letters, digits and -._~ stay as they are, and other characters are escaped byte by byte. A
  // space becomes %20 and a plus sign %2B, so neither can be mistaken for the other.
  for (const auto& [in, out] : encoded) EXPECT_EQ(feedback::encode(in), out) << in;
  EXPECT_EQ(feedback::encode(feedback::kSubject), "Feedback%20about%20Tovrelanda");

  const std::string mail = "support@tovrelanda.app";
  const std::string prefix = "mailto:" + mail + "?subject=Feedback%20about%20Tovrelanda&body=";
  EXPECT_EQ(feedback::mailto(mail, feedback::kSubject, "hi there"), prefix + "hi%20there");
  // Cut inside an escape at every offset: the link never ends in a broken
  // escape and never exceeds 1,500 bytes.
  for (std::size_t fill = 0; fill < 6; ++fill) {
    // After the letters, 3 - fill bytes of the 1,500 are left. With fill 0 one line feed, %0A,
    // fits exactly; with 1 or 2 its escape would be split; from 3 on the letters alone use up the
    // room.
    const std::string body = std::string(1500 - prefix.size() - 3 + fill, 'a') + "\n\n\n";
    const std::string link = feedback::mailto(mail, feedback::kSubject, body);
    SCOPED_TRACE(fill);
    EXPECT_LE(link.size(), 1500u);
    EXPECT_EQ(link.rfind(prefix, 0), 0u);
    // The last three bytes must be a whole escape or hold no percent sign, so an ending such as
    // "a%0" or "aa%" fails.
    const std::string tail = link.substr(link.size() - 3);
    EXPECT_TRUE(tail == "%0A" || tail.find('%') == std::string::npos) << tail;
  }
  // A prefix that takes the whole budget leaves an empty body.
  const std::string long_mail(1500, 'm');
  // The limit shortens the body alone. Here the prefix is already longer than 1,500 bytes and
  // comes back whole.
  EXPECT_EQ(feedback::mailto(long_mail, feedback::kSubject, "body"),
            "mailto:" + long_mail + "?subject=Feedback%20about%20Tovrelanda&body=");
}

class FeedbackSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ::setenv("MORVANE_SERVICE_URL", service_.origin().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("MORVANE_SERVICE_URL"); }
  tov_test::ServiceStandIn service_;
};

TEST_F(FeedbackSend, EachAnswerOfTheService) {
  // The spaces around the message are expected to be gone from the payload and from the copied
  // text.
  const json args = {{"message", "  The route stops at the bridge.  "}, {"device", kDevice}, {"fault", "tunnel_failed"}};
  const struct {
    const char* reply;
    const char* answer;
    bool fallback;
    // The service's time to answer in all, when shorter than normal.
    std::optional<std::chrono::milliseconds> total = std::nullopt;
  } rows[] = {
      {R"({"status":201})", "sent", false},        {R"({"status":413})", "refused", false},
      {R"({"status":400})", "refused", false},     {R"({"status":429})", "limited", false},
      {R"({"status":500})", "copied", true},       {R"({"status":404})", "copied", true},
      // A service that would accept, but not within the time given: the
      // message is not lost.
      {R"({"status":201,"delay_ms":5000})", "copied", true, std::chrono::milliseconds(300)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    // A new application for each row, so clipboard and opened addresses start out empty.
    Rig rig;
    if (row.total) {
      feedback::Timing timing;
      timing.total = *row.total;
      // The shorter time is handed to the application before the command is called. The service
      // would take 5 seconds, so 300 ms run out first.
      rig.handle().manage(std::make_shared<feedback::Timing>(timing));
    }
    // Forgets the requests of the row before, which the count of one below relies on.
    service_.reset();
    service_.script(std::string("[") + row.reply + "]");
    const auto r = rig.call("feedback_send", args);
    // Refused and limited are ordinary answers here, not errors: the command succeeds and its
    // value says what became of the message.
    ASSERT_TRUE(r.ok) << r.body.dump();
    EXPECT_EQ(r.body, row.answer);
    const auto seen = service_.requests();
    // One request whatever the reply, so a failing answer such as 500 is not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/feedback");
    EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
    EXPECT_FALSE(seen[0]["headers"].contains("User-Agent"));
    EXPECT_EQ(seen[0]["body"],
              R"({"message":"The route stops at the bridge.","app_version":"0.3.5","platform":"linux","device_model":"iPhone 15 Pro","device_ios":"17.4.1","fault":"tunnel_failed"})");
    const std::string body =
        "The route stops at the bridge.\n\n---\nTovrelanda 0.3.5 (Linux)\nDevice: iPhone 15 Pro, iOS 17.4.1\n"
        "Last error: tunnel_failed";
    // When the message could not be delivered it goes to two places, the clipboard and a mail
    // draft, both with the same text. A refused or limited message goes to neither.
    if (row.fallback) {
      EXPECT_EQ(rig.host().clipboard(), body);
      ASSERT_EQ(rig.host().opened().size(), 1u);
      EXPECT_EQ(rig.host().opened()[0], feedback::mailto("support@tovrelanda.app", feedback::kSubject, body));
    } else {
      EXPECT_FALSE(rig.host().clipboard());
      EXPECT_TRUE(rig.host().opened().empty());
    }
  }
}

TEST_F(FeedbackSend, TooShortSendsNothingAndNoServiceMeansCopied) {
  Rig rig;
  EXPECT_EQ(rig.call("feedback_send", {{"message", "short"}, {"device", nullptr}, {"fault", nullptr}}).kind(),
            "feedback_too_short");
  // The length is checked before anything is sent.
  EXPECT_TRUE(service_.requests().empty());
  ::setenv("MORVANE_SERVICE_URL", "http://127.0.0.1:1", 1);
  // Port 1 on the local machine stands for a service that cannot be reached. Device and fault are
  // left out here, and the copied text below has no line for either.
  const auto r = rig.call("feedback_send", {{"message", "Nothing answers here at all."}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "copied");
  EXPECT_EQ(rig.host().clipboard(), "Nothing answers here at all.\n\n---\nTovrelanda 0.3.5 (Linux)");
  // Copied is said only when the clipboard took the text.
  rig.host().fail_clipboard(true);
  const auto refused = rig.call("feedback_send", {{"message", "Nothing answers here either."}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.kind(), "clipboard_unavailable");
  // One draft from each of the two calls: the mail is opened even when the clipboard refused, so
  // the message is still at hand although the command answers an error.
  EXPECT_EQ(rig.host().opened().size(), 2u);
}

}  // namespace
