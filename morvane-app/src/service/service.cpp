#include "morvane_app/service/service.hpp"

#include <cstdlib>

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
  s.origin = std::string(value);
  return s;
}

Service from_env() {
  if (const char* value = std::getenv(kVariable)) {
    if (auto s = parse_setting(value)) return *s;
  }
  return Service{};
}

}  // namespace morvane_app::service
