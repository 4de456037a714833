// "feedback_send": a short message the user typed, posted with a few facts
// about the application and the selected phone to the maker's service at
// "/feedback". When the service cannot take it the message is not lost: its
// text goes on the clipboard and a mail draft to support opens.
//
//   answers "sent" (2xx), "refused" (400, 413, 415), "limited" (429) or
//   "copied" (anything else, or no answer); fails only with
//   "feedback_too_short", "feedback_too_long" or "clipboard_unavailable"
//   (the fallback could not put the text on the clipboard).
//
// Nothing is retried, stored or logged. Each call is a task of its own.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "morvane_app/dto/device.hpp"
#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::feedback {

inline constexpr std::size_t kMinChars = 10;
inline constexpr std::size_t kMaxChars = 1000;
// The longest mail link, unless its prefix alone is longer.
inline constexpr std::size_t kMaxMailLink = 1500;
inline constexpr std::string_view kSubject = "Feedback about Tovrelanda";

// How long the service is given: to connect, and to answer in all. Managed
// on the application to change it (tests shorten it); these when absent.
struct Timing {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{20'000};
};

// The message without white space at either end, 10 to 1,000 code points;
// else the too-short or too-long report.
[[nodiscard]] std::expected<std::string, invoke::ErrorReport> validate(std::string_view message);

// The request body: {"message","app_version","platform"[,"device_model",
// "device_ios"][,"fault"]}, compact, non-ASCII as UTF-8.
[[nodiscard]] std::string build_payload(std::string_view version, std::string_view platform, std::string_view message,
                                        const std::optional<dto::DeviceDto>& device,
                                        const std::optional<std::string>& fault);
// The clipboard text and mail body: the message, an empty line, "---", the
// version line, then the device and last-error lines when given.
[[nodiscard]] std::string build_body(std::string_view version, std::string_view platform, std::string_view message,
                                     const std::optional<dto::DeviceDto>& device,
                                     const std::optional<std::string>& fault);
// Percent-encoding for a mail link: letters, digits and "-._~" stay, every
// other byte becomes "%XX" (upper-case hexadecimal).
[[nodiscard]] std::string encode(std::string_view text);
// "mailto:<support>?subject=<subject>&body=<body>", the body cut to fit 1,500
// bytes without leaving a broken escape at its end.
[[nodiscard]] std::string mailto(std::string_view support_mail, std::string_view subject, std::string_view body);

asio::awaitable<invoke::Answer> feedback_send(invoke::Call call);

}  // namespace morvane_app::commands::feedback
