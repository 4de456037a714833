/*
 * Finds request headers by name and passes a scheme request's single response to its sink. A
 * responder destroyed or assigned over while still pending answers with an empty 500, so the
 * request is not left open.
 */
#include "platform/shell/scheme.hpp"

#include <algorithm>
#include <cctype>

namespace platform::shell {

namespace {
bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// The first match wins when a header repeats; the view returned points into this request's
// headers.
std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ascii_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (sink_) respond(SchemeResponse{.status = 500, .content_type = "text/plain", .headers = {}, .body = {}});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (sink_) respond(SchemeResponse{.status = 500, .content_type = "text/plain", .headers = {}, .body = {}});
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  // Cleared before the sink runs, so neither a nested respond nor the destructor answers twice.
  sink_ = nullptr;
  sink(std::move(response));
}

}  // namespace platform::shell
