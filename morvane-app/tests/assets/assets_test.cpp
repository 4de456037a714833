/*
 * Checks how requests are answered from a table of packed assets, and what the application context
 * holds for the content security policy, the command permissions and the main window. The lookup
 * tests pass a small fixture table, so their results do not depend on the built page; calls
 * without a table read the default one. The policy string comes from the context and is handed to
 * the lookup, which must return it unchanged with pages and leave it out of other answers. The
 * tests share no mutable state and can run in any order.
 */
#include "morvane_app/assets/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "morvane_app/context/context.hpp"

// Declared outside the namespaces because the table is a global symbol; inside one, this would
// name a different object.
extern const morvane_app::assets::Table tov_fixture_assets;

namespace morvane_app::assets {
namespace {

std::string text(const platform::Bytes& b) { return std::string(platform::as_chars(b)); }

// The rows pin the order of attempts: "/about" finds "/about.html", "/docs" finds
// "/docs/index.html", and an escaped path is decoded first, so "%20" and a plain space reach the
// same file. A cut-off or non-hex escape ("/about%2", "/%zz") is not an error but gets the index
// page, still with status 200.
TEST(Assets, LookupTable) {
  const std::string index = "<!doctype html><title>fixture index</title>\n";
  const struct {
    const char* request;
    std::uint16_t status;
    std::string body;
    std::string type;
    // True where the answer must carry the policy; false expects an empty string in its place.
    bool policy;
  } cases[] = {
      {"/index.html", 200, index, "text/html; charset=utf-8", true},
      {"/about", 200, "<!doctype html><title>about</title>\n", "text/html; charset=utf-8", true},
      {"/docs", 200, "<!doctype html><title>docs</title>\n", "text/html; charset=utf-8", true},
      {"/glyphs/Noto%20Sans%20Regular/0-255.pbf", 200, "\x0a\x0bglyphs 0-255", "application/x-protobuf", false},
      {"/glyphs/Noto Sans Regular/0-255.pbf", 200, "\x0a\x0bglyphs 0-255", "application/x-protobuf", false},
      {"/with%20space/a%20b.txt", 200, "spaced\n", "text/plain; charset=utf-8", false},
      // A range not embedded is an empty glyph set, not the page.
      {"/glyphs/Noto%20Sans%20Regular/1024-1279.pbf", 200, "", "application/x-protobuf", false},
      {"/glyphs/Noto%20Sans%20Medium/0-255.pbf", 200, "", "application/x-protobuf", false},
      // Everything else falls back to the page.
      {"/", 200, index, "text/html; charset=utf-8", true},
      {"/missing.js", 200, index, "text/html; charset=utf-8", true},
      {"/glyphs/readme.txt", 200, index, "text/html; charset=utf-8", true},
      {"/about%2", 200, index, "text/html; charset=utf-8", true},
      {"/%zz", 200, index, "text/html; charset=utf-8", true},
  };
  const std::string policy = context::content_security_policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = serve(c.request, policy, tov_fixture_assets);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(text(got.body), c.body);
    EXPECT_EQ(got.content_type, c.type);
    EXPECT_EQ(got.content_security_policy, c.policy ? policy : "");
  }
}

TEST(Assets, BytesUnpackAfreshAndABrokenStreamIsAbsent) {
  auto a = asset_bytes("/about.html", tov_fixture_assets);
  ASSERT_TRUE(a);
  EXPECT_EQ(text(*a), "<!doctype html><title>about</title>\n");
  // Lookup is case-sensitive: "/About.html" is not "/about.html".
  EXPECT_FALSE(asset_bytes("/About.html", tov_fixture_assets));

  // Bytes that do not unpack must give no value, not a partial or empty asset.
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  const Entry broken[] = {{"/index.html", garbage, sizeof garbage, 10}};
  const Table table{broken, 1};
  EXPECT_FALSE(asset_bytes("/index.html", table));
  // A stream that unpacks to another size than recorded is a defect too.
  const Entry& real = tov_fixture_assets.entries[0];
  // The packed bytes are intact and only the recorded size is one too high, so the size comparison
  // alone can cause the refusal.
  const Entry wrong_size[] = {{real.path, real.packed, real.packed_size, real.size + 1}};
  EXPECT_FALSE(asset_bytes(real.path, Table{wrong_size, 1}));
}

TEST(Assets, PathsSortedAsOnDisk) {
  auto p = paths(tov_fixture_assets);
  // Paths are stored decoded, with real spaces, and the comparison covers order as well as
  // content.
  EXPECT_EQ(p, (std::vector<std::string_view>{"/about.html", "/docs/index.html", "/glyphs/Noto Sans Regular/0-255.pbf",
                                               "/index.html", "/with space/a b.txt"}));
  // The built page is there, whichever page it is.
  EXPECT_TRUE(asset_bytes("/index.html"));
  EXPECT_TRUE(page_hashes("/index.html").empty());
}

TEST(Policy, ElevenDirectivesInOrder) {
  const std::string policy = context::content_security_policy();
  std::vector<std::string> names;
  // Splits at "; ". For "a 1; b 2" the first cut is at 3 and the next start is 5; no further
  // separator is found, so the end becomes the size 8, and the start then moves to 10 and ends the
  // loop.
  for (std::size_t start = 0; start < policy.size();) {
    auto end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    const std::string directive = policy.substr(start, end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                             "connect-src", "worker-src", "object-src", "base-uri", "form-action",
                                             "frame-src"}));
  // The name list would not reveal a trailing semicolon, since only the text before the first
  // space is kept.
  EXPECT_FALSE(policy.ends_with(";"));
  // The closing semicolon in the searched text proves that nothing follows these sources in the
  // directive.
  EXPECT_NE(policy.find("img-src 'self' data: blob:;"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost https://"),
            std::string::npos);
  EXPECT_NE(policy.find("worker-src blob:;"), std::string::npos);
  EXPECT_TRUE(policy.ends_with("frame-src 'none'"));
  // With no hashes the policy must come back unchanged; otherwise each list goes, quoted, to the
  // end of its own directive.
  EXPECT_EQ(context::policy_with_hashes(policy, {}, {}), policy);
  const auto hashed = context::policy_with_hashes(policy, {"sha256-AAA="}, {"sha256-BBB="});
  EXPECT_NE(hashed.find("script-src 'self' 'sha256-AAA=';"), std::string::npos);
  EXPECT_NE(hashed.find("style-src 'self' 'sha256-BBB=';"), std::string::npos);
}

TEST(Permissions, TheTableOfTheMainWindow) {
  const auto ctx = context::build_context();
  // An exact total, so a permission added or dropped anywhere fails here even if no row below
  // names it.
  EXPECT_EQ(ctx.permissions.size(), 97U);
  const struct {
    const char* label;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "plugin:dialog|open", true},          {"main", "plugin:dialog|save", false},
      {"main", "plugin:dialog|message", false},      {"main", "plugin:dialog|confirm", false},
      {"main", "plugin:window|start_dragging", true}, {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:window|set_title", false},    {"main", "plugin:window|set_size", false},
      {"main", "plugin:event|listen", true},         {"main", "plugin:event|unlisten", true},
      {"main", "plugin:clipboard-manager|write_text", false}, {"main", "plugin:opener|open_url", false},
      {"main", "plugin:updater|check", false},       {"other", "plugin:dialog|open", false},
      {"other", "plugin:window|start_dragging", false},
  };
  // Permission depends on the window label as well as the command: "plugin:dialog|open" is allowed
  // for "main" and refused for "other".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    EXPECT_EQ(ctx.permissions.allows(c.label, c.command), c.allowed);
  }
  EXPECT_EQ(ctx.window.width, 1440);
  EXPECT_EQ(ctx.window.min_height, 680);
  EXPECT_EQ(ctx.package.version, "0.3.5");
}

}  // namespace
}  // namespace morvane_app::assets
