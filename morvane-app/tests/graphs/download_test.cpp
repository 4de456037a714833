// The catalogue and pack downloads against a loopback https host, with a
// clock the test moves: caching, entity tags, rate limits, size caps, the
// download's events and its failures, and the hold-off.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "graphs_support.hpp"
#include "pack_host.hpp"

namespace {

using namespace graphs_test;
using morvane_app::graphs::Graphs;
using morvane_app::graphs::Limits;
using morvane_app::graphs::PackDownload;
using morvane_app::graphs::Published;
using morvane_app::graphs::RouterRef;
using morvane_core::geo::Coordinate;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Both paths match what `entry("vienna")` and the `catalogue_url` hook build, so the served routes
// and the requested addresses agree.
constexpr const char* kIndex = "/packs/index.json";
constexpr const char* kPackPath = "/packs/vienna.mgraph";

// Points inside the catalogue entry's bounds and near the pack's roads.
const std::vector<Coordinate> kPoints = {{45.0005, 10.0005}, {45.0015, 10.0015}};

// Runs a real `Graphs` against the local host. A test sets the routes, calls `graphs()` to build
// the object, then drives it through `published()` or `download()` and compares request counts,
// events, files and log lines. Time passes only when the test advances the clock.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    rt_.start();
    packs_ = rt::scratch("packs") / "packs";  // created by the download
    // Four roads form a closed square with sides of 0.002 degrees, longitude given first. The
    // default bounds in `entry` describe the same square. The file must exist before `serve_pack`
    // names it as the body to send.
    pack_file_ = add_pack(host_.file("served"), "vienna.mgraph", "Vienna",
                          {road(10.0, 45.0, 10.002, 45.0), road(10.002, 45.0, 10.002, 45.002),
                           road(10.002, 45.002, 10.0, 45.002), road(10.0, 45.002, 10.0, 45.0)});
    serve_catalogue({entry("vienna")});
    serve_pack({{"file", pack_file_.string()}});
  }

  // Bounds are west, south, east, north, and passing nullptr writes them as null. The 12345 bytes
  // are only what the catalogue announces, not the size of the pack file; the events repeat this
  // number.
  Json entry(const std::string& slug, Json bounds = Json::array({10.0, 45.0, 10.002, 45.002})) {
    return {{"slug", slug}, {"name", "Vienna"}, {"url", host_.url("/packs/" + slug + ".mgraph")},
            {"bytes", 12345}, {"bounds", bounds}, {"attribution", "© test"}};
  }
  // `extra` carries further route settings such as an entity tag or a status. The body is set
  // last, so it wins over one given there.
  void serve_catalogue(const std::vector<Json>& entries, Json extra = Json::object()) {
    catalogue_route_ = extra;
    catalogue_route_["body"] = Json{{"packs", entries}}.dump();
    apply();
  }
  void serve_pack(Json route) {
    pack_route_ = std::move(route);
    apply();
  }
  // Sends both stored routes together, so changing one keeps the other. A test that calls
  // `host_.routes` directly leaves the stored ones untouched, and `apply()` brings them back.
  void apply() { host_.routes({{kIndex, catalogue_route_}, {kPackPath, pack_route_}}); }

  // Each call replaces the previous `Graphs`, which drops its cached catalogue and any hold-off.
  // Tests that need the cache to last call this once; tables of unrelated cases call it per case.
  Graphs& graphs(Limits limits = {}) {
    morvane_app::graphs::Hooks h;
    // The folder and the catalogue address are read from the fixture whenever the hook runs, so a
    // test can change `packs_` even after the object is built.
    h.packs_dir = [this] { return std::optional<fs::path>(packs_); };
    h.catalogue_url = [this] { return std::optional<std::string>(catalogue_url_.empty() ? host_.url(kIndex) : catalogue_url_); };
    // Events are stored as JSON text in the order they arrive. The lock pairs with the one in
    // `events()`, so a copy cannot overlap with an event being added.
    h.emit = [this](const PackDownload& e) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(e.to_json().dump());
    };
    h.now = clock_.hook();
    h.user_agent = "Tovrelanda/0.3.5";
    graphs_.emplace(h, limits);
    return *graphs_;
  }

  // The coroutine writes into a local by reference, which works because `block_on` waits for it to
  // finish before the function returns.
  std::vector<Published> published() {
    std::vector<Published> out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await graphs_->published(); });
    return out;
  }
  // A failed, held-off or uncovered download shows up as a null router, so callers check
  // `events()` or the request count to tell these apart.
  RouterRef download(std::vector<Coordinate> points = kPoints) {
    RouterRef out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await graphs_->download_covering(points); });
    return out;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // `reason` is pasted in unquoted and therefore has to be JSON text itself: either null or a
  // complete error object.
  std::string event_json(const char* state, const char* reason = "null") {
    return std::string(R"({"state":")") + state + R"(","name":"Vienna","slug":"vienna","bytes":12345,"reason":)" +
           reason + "}";
  }
  // Lists every name in the packs folder, so an unfinished download would show up beside the
  // installed packs. The error code overloads make a missing folder an empty list instead of an
  // exception, and sorting removes the unspecified directory order.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(packs_, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  PackHost host_;
  platform::runtime::Runtime rt_;
  // Clears the variable for the test, so a value set in the surrounding environment does not reach
  // it.
  ScopedEnv env_{morvane_app::graphs::kRoadPackVariable, std::nullopt};
  ManualClock clock_;
  fs::path packs_;
  fs::path pack_file_;
  std::string catalogue_url_;
  Json catalogue_route_;
  Json pack_route_;
  // Empty until `graphs()` has run, so the helpers that dereference it may only be called after
  // that.
  std::optional<Graphs> graphs_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// The lifetime is 3600 seconds. At 3599 the list comes from memory and the host has seen one
// request; one second later a second request goes out with the stored tag.
TEST_F(Downloads, CatalogueIsReusedForItsLifetimeThenRevalidatedByItsEntityTag) {
  serve_catalogue({entry("vienna")}, {{"etag", "\"v1\""}});
  graphs();
  ASSERT_EQ(published().size(), 1u);
  clock_.advance(3599s);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(host_.count(kIndex), 1u);
  clock_.advance(1s);
  EXPECT_EQ(published().size(), 1u);  // 304: the list kept
  ASSERT_EQ(host_.count(kIndex), 2u);
  auto reqs = host_.requests();
  // The first request has no copy to compare with, so it must not send a tag.
  EXPECT_TRUE(reqs[0]["if_none_match"].is_null());
  EXPECT_EQ(reqs[1]["if_none_match"], "\"v1\"");
  EXPECT_EQ(reqs[1]["user_agent"], "Tovrelanda/0.3.5");
  // The 304 started a new hour; after it a changed list arrives whole.
  serve_catalogue({entry("vienna"), entry("graz")}, {{"etag", "\"v2\""}});
  // The host already has two entries, but the 304 restarted the lifetime, so the old list of one
  // holds for another 3599 seconds.
  clock_.advance(3599s);
  EXPECT_EQ(published().size(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(published().size(), 2u);
  // The 304 left the stored tag at v1. The host now serves v2, so the tags differ and the full new
  // list is sent.
  EXPECT_EQ(host_.requests().back()["if_none_match"], "\"v1\"");
}

TEST_F(Downloads, RateLimitKeepsThePreviousListFor61Seconds) {
  serve_catalogue({entry("vienna")}, {{"etag", "\"v1\""}});
  graphs();
  ASSERT_EQ(published().size(), 1u);
  clock_.advance(3600s);
  // This answer also carries a valid but empty catalogue. Getting one entry back below shows that
  // the body of a 429 is not taken as the new list.
  serve_catalogue({}, {{"status", 429}});
  LogCapture log;
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(log.count("INFO morvane_app::graphs: pack catalogue rate limited url="), 1u);
  // The wait is one second longer than after other failures: at 60 seconds the count stays at 2,
  // and at 61 the third request goes out.
  clock_.advance(60s);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(host_.count(kIndex), 2u);
  clock_.advance(1s);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(host_.count(kIndex), 3u);
  // The entity tag was kept through the rate limit.
  EXPECT_EQ(host_.requests().back()["if_none_match"], "\"v1\"");
}

// Each case runs the same cycle: let the list expire, fail once, stay quiet for 59 seconds and ask
// again at 60. Throughout, the caller still gets the old entry.
TEST_F(Downloads, AFailedReadKeepsTheLastGoodListAndIsRetriedAfterAMinute) {
  graphs();
  ASSERT_EQ(published().size(), 1u);
  struct Case {
    const char* name;
    Json route;
    const char* log;
  } cases[] = {
      {"error status", {{"status", 500}, {"body", "down"}}, "INFO morvane_app::graphs: pack catalogue unreachable"},
      {"not a catalogue", {{"body", "{\"packs\": 3}"}}, "WARN morvane_app::graphs: pack catalogue could not be read"},
      {"repeated key", {{"body", "{\"packs\": [], \"packs\": []}"}}, "pack catalogue could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(3600s);
    host_.routes({{kIndex, c.route}});
    LogCapture log;
    // Request counts add up across the cases, so each one measures from its own starting point.
    const auto before = host_.count(kIndex);
    EXPECT_EQ(published().size(), 1u);
    EXPECT_EQ(log.count(c.log), 1u);
    clock_.advance(59s);
    EXPECT_EQ(published().size(), 1u);
    EXPECT_EQ(host_.count(kIndex), before + 1);
    clock_.advance(1s);
    (void)published();
    // This retry meets the same bad route and fails too, which starts another minute. That is why
    // the good route below is followed by a wait of 60 seconds. Its success then starts a new
    // hour, which the next case has to let run out.
    EXPECT_EQ(host_.count(kIndex), before + 2);
    apply();  // good again
    clock_.advance(60s);
    EXPECT_EQ(published().size(), 1u);
  }
  // Unreachable with nothing cached before: empty, and asked again a
  // minute later (not an hour).
  catalogue_url_ = "https://127.0.0.1:1/packs/index.json";
  // A new object has no earlier list to fall back on, so the failure gives an empty result. That
  // empty list must not be kept for the full hour.
  graphs();
  LogCapture log;
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(log.count("pack catalogue unreachable"), 1u);
  clock_.advance(60s);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(log.count("pack catalogue unreachable"), 2u);
}

// The limit is 4194304 bytes, or 4 × 1024 × 1024, and is inclusive. An announced length over it is
// refused outright with a warning of its own. Without a length the limit can only be noticed while
// reading, and the cut-off body is logged as unreadable instead.
TEST_F(Downloads, CatalogueSizeCapByAnnouncedLengthAndWhileStreaming) {
  const std::string body = Json{{"packs", {entry("vienna")}}}.dump();
  struct Case {
    const char* name;
    Json route;
    std::size_t entries;
    const char* log;
  } cases[] = {
      {"exactly 4 MiB is read", {{"body", body}, {"pad_to", 4194304}}, 1, nullptr},
      {"4 MiB and one byte announced is not", {{"body", body}, {"length", 4194305}}, 0,
       "WARN morvane_app::graphs: pack catalogue is implausibly large, ignoring url="},
      {"4 MiB and one byte without a length is cut off", {{"body", body}, {"pad_to", 4194305}, {"length", "none"}}, 0,
       "WARN morvane_app::graphs: pack catalogue could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.routes({{kIndex, c.route}});
    // Built anew for each case; otherwise the list read in the first case would answer the other
    // two without a request.
    graphs();
    LogCapture log;
    EXPECT_EQ(published().size(), c.entries);
    if (c.log) EXPECT_EQ(log.count(c.log), 1u);
  }
}

TEST_F(Downloads, EntriesFailingTheChecksAreDroppedAndCounted) {
  auto other_port = entry("other-port");
  other_port["url"] = "https://127.0.0.1:1/packs/x.mgraph";
  auto other_host = entry("other-host");
  other_host["url"] = std::string(host_.url("/x")).replace(8, 9, "localhost");
  auto unparsable = entry("unparsable");
  unparsable["url"] = "not a url";
  serve_catalogue({entry("vienna"), entry("Bad"), other_port, other_host, unparsable, entry("a..b")});
  graphs();
  LogCapture log;
  const auto list = published();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].slug, "vienna");
  // Five of the six entries go: the capital in "Bad", the doubled dot, the other port, the other
  // host and the address that does not parse. One bad entry does not cost the good one its place.
  EXPECT_EQ(log.count("WARN morvane_app::graphs: pack catalogue entries refused dropped=5"), 1u);
  EXPECT_EQ(log.count("DEBUG morvane_app::graphs: pack catalogue count=1"), 1u);
}

// A 304 normally means "keep your copy". With no copy to keep it counts as a successful empty
// answer, so it is held for the hour and not retried after a minute.
TEST_F(Downloads, NotModifiedWithoutACopyIsAnEmptyListForAnHour) {
  host_.routes({{kIndex, {{"status", 304}}}});
  graphs();
  EXPECT_TRUE(published().empty());
  clock_.advance(3599s);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(host_.count(kIndex), 1u);
}

TEST_F(Downloads, DownloadVerifiesInstallsAndKeepsTheRouter) {
  graphs();
  LogCapture log;
  const auto router = download();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->graph().header().name, "Vienna");
  EXPECT_EQ(events(), (std::vector<std::string>{event_json("downloading"), event_json("ready")}));
  // Only the final name remains, so the temporary file has been moved or removed by the time the
  // call returns.
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"vienna.mgraph"}));
  // Compares pointers: the router returned by the download is the one kept in memory for that
  // path, not a second load of the file.
  EXPECT_EQ(graphs_->resident(packs_ / "vienna.mgraph"), router);
  EXPECT_EQ(log.count("INFO morvane_app::graphs: downloading road pack pack=Vienna url=https://127.0.0.1:"), 1u);
  // The log reports the size of the file itself, while the events above carry the 12345 announced
  // by the catalogue.
  EXPECT_EQ(log.count("INFO morvane_app::graphs: road pack installed pack=Vienna bytes=" +
                      std::to_string(fs::file_size(pack_file_)) + " path="),
            1u);
  // Installed now: the next plan finds it without asking the host again.
  std::vector<RouterRef> got;
  // Asks for installed packs over the same points. The counts below stay at one request and two
  // events, so the lookup did not download again.
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await graphs_->covering_all(kPoints); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(host_.count(kPackPath), 1u);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(Downloads, FailuresReportTheirReasonAndLeaveNoPartFile) {
  auto corrupt = rt::read_file(pack_file_);
  // Flipping all bits of the last byte is certain to change it, so the stored checksum no longer
  // fits the body.
  corrupt[corrupt.size() - 1] ^= std::byte{0xff};
  const auto bad_crc = host_.file("bad-crc.mgraph");
  // The unnamed stream is closed at the end of the statement, so the file is fully written before
  // the host serves it.
  std::ofstream(bad_crc, std::ios::binary).write(reinterpret_cast<const char*>(corrupt.data()),
                                                  static_cast<std::streamsize>(corrupt.size()));
  // The cap is 268435456 bytes, or 256 MiB, and is inclusive. A pack announced at exactly that
  // size is accepted, then fails as a broken transfer because only 10 bytes arrive. One byte more
  // is refused as corrupt. The first is transient and worth a retry; the second is not. The case
  // with a cap of 4096 sends 5000 bytes without a length, so the limit is met while streaming.
  struct Case {
    const char* name;
    Json route;
    std::uint64_t cap;
    const char* reason;
    const char* log;
  } cases[] = {
      {"checksum", {{"file", bad_crc.string()}}, morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_checksum","message":"pack body failed its checksum","hint":"Download the region again. Its checksum did not match.","transient":false})",
       "WARN morvane_app::graphs: road pack unreadable path="},
      {"rate limited", {{"status", 429}}, morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_rate_limited","message":"Road data for Vienna couldn't be downloaded yet.","hint":"The map server is receiving too many requests from this network. Try the route again in a few minutes.","transient":true})",
       "WARN morvane_app::graphs: road pack download rate limited pack=vienna"},
      {"not found", {{"status", 404}}, morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_download_failed","message":"Road data for Vienna couldn't be downloaded.","hint":"Check your connection, then try the route again.","transient":true})",
       "WARN morvane_app::graphs: road pack download failed pack=vienna error=HTTP status 404"},
      {"announced exactly the cap, then cut short", {{"zeros", 10}, {"length", 268435456}},
       morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_download_failed","message":"Road data for Vienna couldn't be downloaded.","hint":"Check your connection, then try the route again.","transient":true})",
       "road pack download failed pack=vienna"},
      {"announced one byte over the cap", {{"zeros", 10}, {"length", 268435457}}, morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_corrupt","message":"pack is corrupt: download exceeds the pack size limit","hint":"Download the region again. The saved road data cannot be used.","transient":false})",
       "WARN morvane_app::graphs: road pack is implausibly large, refusing pack=vienna"},
      {"over the cap while streaming", {{"zeros", 5000}, {"length", "none"}}, 4096,
       R"({"kind":"pack_corrupt","message":"pack is corrupt: download exceeds the pack size limit","hint":"Download the region again. The saved road data cannot be used.","transient":false})",
       "road pack is implausibly large, refusing"},
      {"redirected to another origin",
       {{"status", 302}, {"location", std::string(host_.url(kPackPath)).replace(8, 9, "localhost")}},
       morvane_app::graphs::kMaxPackBytes,
       R"({"kind":"pack_download_failed","message":"Road data for Vienna couldn't be downloaded.","hint":"Check your connection, then try the route again.","transient":true})",
       "road pack download failed pack=vienna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_pack(c.route);
    fs::remove_all(packs_);
    {
      // The block releases the lock before the download starts; the emit hook takes the same mutex
      // and would otherwise wait forever.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    // A fresh object also forgets the hold-off from the previous failure. With the old one, and a
    // clock that does not move here, the next case would return early without any event.
    graphs(Limits{.max_pack_bytes = c.cap});
    LogCapture log;
    EXPECT_EQ(download(), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{event_json("downloading"), event_json("failed", c.reason)}));
    // The message is evaluated only when the check fails, so `front()` is not called on an empty
    // list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(log.count(c.log), 1u);
  }
}

// The location is a bare path, which resolves to the same scheme, host and port. The failure table
// above has the opposite case, where only the host name differs and the redirect is refused.
TEST_F(Downloads, ARedirectWithinTheOriginIsFollowed) {
  host_.routes({{kIndex, catalogue_route_},
                {kPackPath, {{"status", 302}, {"location", "/packs/elsewhere.mgraph"}}},
                {"/packs/elsewhere.mgraph", {{"file", pack_file_.string()}}}});
  graphs();
  EXPECT_TRUE(download());
  EXPECT_EQ(host_.count("/packs/elsewhere.mgraph"), 1u);
}

TEST_F(Downloads, AFailedPackIsHeldOffForFiveMinutes) {
  serve_pack({{"status", 503}});
  graphs();
  EXPECT_EQ(download(), nullptr);
  EXPECT_EQ(events().size(), 2u);
  // At 299 seconds the pack is still held off: the result is null at once, with no new event and
  // no request. The next second completes the five minutes and allows a new attempt.
  clock_.advance(299s);
  EXPECT_EQ(download(), nullptr);
  EXPECT_EQ(events().size(), 2u);  // no event, no request
  EXPECT_EQ(host_.count(kPackPath), 1u);
  // Repairing the route does not end the hold-off; only the passing of time does.
  serve_pack({{"file", pack_file_.string()}});
  clock_.advance(1s);
  EXPECT_TRUE(download());
  EXPECT_EQ(host_.count(kPackPath), 2u);
  EXPECT_EQ(events().back(), event_json("ready"));
}

TEST_F(Downloads, TwoConcurrentRequestsDownloadOnce) {
  // The delay keeps the first download in flight long enough for the second request to arrive
  // while it is running.
  serve_pack({{"file", pack_file_.string()}, {"delay_ms", 300}});
  graphs();
  RouterRef a;
  RouterRef b;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The `&&` operator runs both coroutines side by side and resumes when both are done, giving
    // one result for each.
    std::tie(a, b) = co_await (graphs_->download_covering(kPoints) && graphs_->download_covering(kPoints));
  });
  ASSERT_TRUE(a);
  // Both callers get the same router object, and the single pair of events shows that the second
  // one joined the first download.
  EXPECT_EQ(a, b);
  EXPECT_EQ(host_.count(kPackPath), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{event_json("downloading"), event_json("ready")}));
}

TEST_F(Downloads, NothingIsDownloadedWithoutACoveringEntry) {
  // One entry has null bounds and so can never be chosen. The other spans 20 to 21 degrees both
  // ways, far from the points near latitude 45, longitude 10.
  serve_catalogue({entry("vienna", nullptr), entry("elsewhere", {20.0, 20.0, 21.0, 21.0})});
  graphs();
  EXPECT_EQ(download(), nullptr);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(host_.count(kPackPath), 0u);
}

TEST_F(Downloads, PacksFolderProblemsAreReported) {
  graphs();
  const auto blocker = rt::scratch("blocked") / "file";
  std::ofstream(blocker) << "x";
  // A regular file stands where the parent folder should be, so creating the packs folder has to
  // fail whatever rights the test runs with.
  packs_ = blocker / "packs";
  LogCapture log;
  auto r = [&] {
    std::expected<RouterRef, morvane_core::error::ErrorReport> out = nullptr;
    // Calls `fetch` directly with a hand-made entry, since the error report itself is wanted here
    // and `download_covering` returns only a router or null.
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await graphs_->fetch(Published{"vienna", "Vienna", host_.url(kPackPath), 1, {}, {}}); });
    return out;
  };
  auto got = r();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, "pack_unreadable");
  EXPECT_EQ(got.error().message, "the pack at " + packs_.string() + " could not be read");
  EXPECT_EQ(log.count("WARN morvane_app::graphs: cannot create the packs directory dir="), 1u);
  morvane_app::graphs::Hooks h;
  // The default hooks supply no packs folder. The kind is the same as above, but the message says
  // that the folder could not be located, because there is no path to name.
  graphs_.emplace(h);
  got = r();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_json_string(),
            R"({"kind":"pack_unreadable","message":"The packs folder couldn't be located.","hint":"Check that the packs folder is readable, then try again.","transient":false})");
}

}  // namespace
