// The window's security policy: the remote tile hosts in connect-src come
// from the map source's templates, and nothing a setting holds can add a
// source or a directive of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane_app/context/context.hpp"

namespace morvane_app::context {
namespace {

std::string connect_src(const std::string& policy) {
  const auto start = policy.find("connect-src ");
  const auto end = policy.find(';', start);
  return policy.substr(start, end - start);
}

TEST(PolicyOrigins, OriginsOfTemplates) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"https://tiles.example.com/planet/{z}/{x}/{y}.mvt", "https://tiles.example.com"},
      {"HTTPS://Tiles.Example.COM/{z}/{x}/{y}.pbf?key=abc", "https://tiles.example.com"},
      {"http://127.0.0.1:8080/{z}/{x}/{y}.mvt", "http://127.0.0.1:8080"},
      {"https://[::1]:8443/{z}/{x}/{y}", "https://[::1]:8443"},
      {"https://tiles.example.com#x", "https://tiles.example.com"},
      {"ftp://tiles.example.com/{z}", std::nullopt},
      {"/tiles/{z}/{x}/{y}.mvt", std::nullopt},
      {"https://user:secret@tiles.example.com/{z}", std::nullopt},
      {"https://evil.example; script-src *", std::nullopt},
      {"https://evil.example 'unsafe-eval'/x", std::nullopt},
      {"https://a.example,b.example/x", std::nullopt},
      {"https://tiles.example.com:0/x", std::nullopt},
      {"https://tiles.example.com:65536/x", std::nullopt},
      {"https://tiles.example.com:/x", std::nullopt},
      {"https://{s}.tiles.example.com/{z}/{x}/{y}", std::nullopt},
      {"https:///x", std::nullopt},
      {"https://[::1/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(PolicyOrigins, EachOriginOnceInOrder) {
  const std::vector<std::string> templates = {"https://b.example/{z}/{x}/{y}", "not a url", "https://a.example/{z}/{x}/{y}",
                                              "https://B.example/other/{z}/{x}/{y}"};
  EXPECT_EQ(remote_origins(templates), (std::vector<std::string>{"https://b.example", "https://a.example"}));
}

TEST(PolicyOrigins, ConnectSrcNamesTheRemoteHosts) {
  const std::vector<std::string> origins = {"https://tiles.example.com", "http://127.0.0.1:8080"};
  EXPECT_EQ(connect_src(content_security_policy(origins)),
            "connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost https://tiles.example.com "
            "http://127.0.0.1:8080");
  // Without a remote service the page reaches only the shell and the archives.
  EXPECT_EQ(connect_src(content_security_policy(std::vector<std::string>{})),
            "connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost");
  // The built-in service is on the tiles host.
  EXPECT_EQ(connect_src(content_security_policy()),
            "connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost https://tiles.tovrelanda.app");
}

TEST(PolicyOrigins, AnythingButAnOriginIsLeftOut) {
  const std::vector<std::string> origins = {"https://ok.example", "https://x.example; script-src *", "*", "https://UPPER.example"};
  const auto policy = content_security_policy(origins);
  EXPECT_EQ(connect_src(policy), "connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost https://ok.example");
  EXPECT_EQ(policy.find("script-src *"), std::string::npos);
}

}  // namespace
}  // namespace morvane_app::context
