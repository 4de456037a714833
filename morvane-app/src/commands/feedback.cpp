/*
 * Takes a feedback message from the page, posts it to the service, and falls back to the clipboard
 * and a mail draft when the post gives no final answer. The message is trimmed and measured first,
 * and that trimmed text is what both the JSON payload and the mail body carry. The page gets
 * "sent", "refused", "limited" or "copied"; errors are left for bad arguments, a message of the
 * wrong length, or a clipboard that could not be written.
 */
#include "morvane_app/commands/feedback.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane_app/analytics/analytics.hpp"
#include "morvane_app/commands/app.hpp"
#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/service/service.hpp"
#include "platform/bytes/utf8.hpp"

namespace morvane_app::commands::feedback {

namespace {

// Kind and hint are fixed texts of this program: the report keeps views.
invoke::ErrorReport report(std::string_view kind, std::string message, std::string_view hint, bool transient = false) {
  return invoke::ErrorReport{.kind = kind, .message = std::move(message), .hint = hint, .transient = transient};
}

// The text is built on the first call and kept in a static, because the report holds only a view
// of it and may outlive this call.
std::string_view mail_it_hint() {
  static const std::string h = fmt::format("Copy your message by hand and mail it to {}.", app::kLinks.support_mail);
  return h;
}

// Counts characters rather than bytes, so a two-byte "é" counts as 1. A byte that cannot be
// decoded counts as one and the scan resumes right after it, so the loop moves forward on broken
// text too.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t at = i;
    if (!platform::next_code_point(text, i)) i = at + 1;
  }
  return n;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Both limits are inclusive and apply after trimming, so padding with spaces cannot reach the
// minimum. The result is an owned copy, since the trimmed view points into the caller's message.
std::expected<std::string, invoke::ErrorReport> validate(std::string_view message) {
  const std::string_view trimmed = platform::trim_white_space(message);
  const std::size_t n = code_points(trimmed);
  if (n < kMinChars) {
    return std::unexpected(
        report("feedback_too_short", "There isn't enough here to act on.", "Add a little more about what happened."));
  }
  if (n > kMaxChars) {
    return std::unexpected(report("feedback_too_long", "That message is too long to send.",
                                  "Shorten the message to 1000 characters or fewer."));
  }
  return std::string(trimmed);
}

std::string build_payload(std::string_view version, std::string_view platform, std::string_view message,
                          const std::optional<dto::DeviceDto>& device, const std::optional<std::string>& fault) {
  nlohmann::ordered_json j;
  j["message"] = message;
  j["app_version"] = version;
  j["platform"] = platform;
  // Without a device or a fault the keys are left out altogether, not sent as null.
  if (device) {
    j["device_model"] = device->model;
    j["device_ios"] = device->ios;
  }
  if (fault) j["fault"] = *fault;
  // UTF-8 as it is; a text that is not valid UTF-8 cannot come from the page.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string build_body(std::string_view version, std::string_view platform, std::string_view message,
                       const std::optional<dto::DeviceDto>& device, const std::optional<std::string>& fault) {
  std::string body = fmt::format("{}\n\n---\nTovrelanda {} ({})", message, version, app::display_platform(platform));
  if (device) body += "\n" + app::device_line(*device);
  if (fault) body += "\nLast error: " + *fault;
  return body;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast, a byte above 0x7F could give a negative table
    // index. Bytes are escaped singly, so "é" (C3 A9) becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string mailto(std::string_view support_mail, std::string_view subject, std::string_view body) {
  const std::string prefix = fmt::format("mailto:{}?subject={}&body=", support_mail, encode(subject));
  std::string encoded = encode(body);
  // The sizes are unsigned, so a prefix at or over the limit must give 0 here instead of wrapping
  // round to a huge budget.
  const std::size_t budget = prefix.size() >= kMaxMailLink ? 0 : kMaxMailLink - prefix.size();
  // Only the body is shortened; address and subject stay whole. For example, "a%20b" cut to three
  // characters is "a%2", and the loop then drops "2" and "%" to leave "a".
  if (encoded.size() > budget) {
    encoded.resize(budget);
    // A cut inside "%XX" leaves "%" or "%X" at the end: drop it.
    while (!encoded.empty() && (encoded.back() == '%' || (encoded.size() >= 2 && encoded[encoded.size() - 2] == '%'))) {
      encoded.pop_back();
    }
  }
  return prefix + encoded;
}

asio::awaitable<invoke::Answer> feedback_send(invoke::Call call) {
  auto message = call.args.required<std::string>("message");
  if (!message) co_return std::unexpected(invoke::Failure(message.error()));
  auto device = app::device_argument(call);
  if (!device) co_return std::unexpected(device.error());
  auto fault = call.args.optional<std::string>("fault");
  if (!fault) co_return std::unexpected(invoke::Failure(fault.error()));

  // Nothing is posted or copied until the message has passed, so a rejected one leaves the
  // clipboard untouched.
  auto valid = validate(*message);
  if (!valid) co_return std::unexpected(invoke::Failure(valid.error()));
  const std::string& version = call.app.package().version;
  const std::string_view platform = diagnostics::facts::kPlatform;

  auto client = analytics::http_client();
  // The client keeps its own timeouts unless a Timing object is managed by the app.
  if (const auto timing = call.app.state<Timing>()) {
    client.connect_timeout = timing->connect;
    client.total_timeout = timing->total;
  }
  auto status = co_await client.post_json(service::from_env(), service::kFeedbackPath,
                                          build_payload(version, platform, *valid, *device, *fault));
  // These answers are final and end the command. A missing status, or another one such as 500,
  // falls through to the clipboard and mail path.
  if (status) {
    if (*status >= 200 && *status <= 299) co_return invoke::Json("sent");
    if (*status == 400 || *status == 413 || *status == 415) co_return invoke::Json("refused");
    if (*status == 429) co_return invoke::Json("limited");
  }

  // Not delivered: the text goes on the clipboard and a mail draft opens.
  const std::string body = build_body(version, platform, *valid, *device, *fault);
  const bool copied = co_await call.app.write_clipboard(body);
  // A draft that does not open still leaves the text on the clipboard.
  (void)co_await call.app.open_address(mailto(app::kLinks.support_mail, kSubject, body));
  // Only the clipboard decides the outcome. With no copy made, the hint tells the user to copy the
  // message by hand, and the report is marked transient.
  if (!copied) {
    co_return std::unexpected(invoke::Failure(
        report("clipboard_unavailable", "Your feedback couldn't be sent or copied.", mail_it_hint(), true)));
  }
  co_return invoke::Json("copied");
}

}  // namespace morvane_app::commands::feedback
