/*
 * Reads a service's base address from the environment and posts JSON to it. The parsed Service
 * carries the origin and whether plain HTTP is allowed, and post_json copies both into its
 * request.
 */
#include "morvane_app/service/service.hpp"

#include <cstdlib>
#include <utility>

namespace morvane_app::service {

std::optional<Service> parse_setting(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  Service s;
  std::string_view rest;
  if (value.starts_with("https://")) {
    rest = value.substr(8);
  } else if (value.starts_with("http://")) {
    rest = value.substr(7);
    s.allow_http = true;
  } else {
    return std::nullopt;
  }
  // A host is required; no user information, query or fragment (the paths
  // are appended to it).
  if (rest.empty() || rest.front() == '/' || rest.find_first_of("@?# \t") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  }
  // The stored origin has no outer blanks or trailing slashes, but a path is kept: a setting
  // ending in "/base//" is stored ending in "/base".
  s.origin = std::string(value);
  return s;
}

Service from_env() {
  if (const char* value = std::getenv(kVariable)) {
    // An unset variable and a rejected value both end in the default Service.
    if (auto s = parse_setting(value)) return *s;
  }
  return Service{};
}

asio::awaitable<std::expected<Posted, platform::http::Error>> post_json(const Service& service, Post post) {
  platform::http::Request request;
  request.method = platform::http::Method::post;
  request.url = service.url(post.path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = platform::to_bytes(post.body);
  request.user_agent = std::move(post.user_agent);
  request.connect_timeout = post.timeouts.connect;
  request.total_timeout = post.timeouts.total;
  request.max_response_bytes = post.max_reply_bytes;
  request.allow_http = service.allow_http;
  std::optional<Posted> head;
  // The head is kept as soon as it arrives, so the status is known even if the body is not read.
  // Capturing by reference works because the fetch is awaited inside this coroutine's frame.
  request.on_head = [&](const platform::http::Response& h) {
    head = Posted{h.status, h.retry_after_value, std::nullopt};
    return post.read_reply && post.read_reply(h.status);
  };
  auto answer = co_await platform::http::fetch(std::move(request));
  if (answer) co_return Posted{answer->status, answer->retry_after_value, std::move(answer->body)};
  // Once a head has arrived, a fetch that then fails or is declined still counts as posted, with a
  // status but no body; the error is returned only when no head came.
  if (head) co_return std::move(*head);
  co_return std::unexpected(std::move(answer.error()));
}

}  // namespace morvane_app::service
