// The report sender: the one task that moves diagnostics off the machine.
// It runs a pass at once, then every 900 s, whenever `wake` is notified
// (reports turned on, a report queued) and after a failure the process
// survived (`crash::SURVIVED`). A pass writes the counts ledger if it
// changed, then, only while reports are on and the notice has been seen,
// turns waiting crash files into reports, posts the due reports one at a
// time to "/diagnostics/reports" and the completed days of the counts
// ledger to "/diagnostics/counts", applying one set of reply rules:
//
//   2xx                  accepted ("stored":false in the reply: not stored)
//   400, 413, 415        refused: dropped for good, counted, one WARN
//   429                  later, after the Retry-After delay when it is a
//                        plain number of seconds
//   anything else, no    later, by the queue's retry table; a counts day
//   answer, a time-out   waits for the next pass
//
// A failed report ends the report part of the pass; a failed day ends the
// counts part. Requests carry "Tovrelanda/<version>" as their user agent,
// time out after 10 s to connect and 20 s in all, and are never sent with
// a lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::diagnostics::send {

// The outcome of one POST.
struct Reply {
  enum class Kind : std::uint8_t { sent, not_stored, refused, later };
  Kind kind = Kind::later;
  long status = 0;                     // refused: the status
  std::optional<std::uint64_t> delay;  // later: the service's delay in seconds

  [[nodiscard]] static Reply sent() { return {Kind::sent, 0, std::nullopt}; }
  [[nodiscard]] static Reply not_stored() { return {Kind::not_stored, 0, std::nullopt}; }
  [[nodiscard]] static Reply refused(long status) { return {Kind::refused, status, std::nullopt}; }
  [[nodiscard]] static Reply later(std::optional<std::uint64_t> delay = std::nullopt) {
    return {Kind::later, 0, delay};
  }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The delay of a Retry-After value: only visible ASCII and tabs, blanks
// around it ignored, an optional '+' and decimal digits that fit 64 bits.
// Anything else (a date, a negative or fractional number) is none.
[[nodiscard]] std::optional<std::uint64_t> retry_after(std::string_view value);

// The reply to a status. `text` is a 2xx reply's body (none when it could
// not be read); `retry` the Retry-After value of a 429.
[[nodiscard]] Reply classify(long status, std::optional<std::string_view> text, std::optional<std::string_view> retry);

// Posts `body` as JSON to the service's `path` and classifies the answer;
// every failure to build or send the request, or to get an answer in time,
// is `later` without a delay.
[[nodiscard]] asio::awaitable<Reply> post(std::string body, std::string path, std::string version,
                                          service::Service service, Timing timing);

}  // namespace morvane_app::diagnostics::send

namespace morvane_app::diagnostics {

// The sender task: never returns on its own (abort its handle to stop it).
[[nodiscard]] asio::awaitable<void> run_sender(platform::shell::AppHandle app);

// One pass from step 2 on: the ledger write, the settings check, crash
// files, reports and counts, the ledger write.
[[nodiscard]] asio::awaitable<void> sender_pass(platform::shell::AppHandle app);

// The steps of a pass.
[[nodiscard]] asio::awaitable<void> send_crashes(platform::shell::AppHandle app);
[[nodiscard]] asio::awaitable<void> send_reports(std::shared_ptr<Diagnostics> diagnostics);
[[nodiscard]] asio::awaitable<void> send_counts(std::shared_ptr<Diagnostics> diagnostics);

}  // namespace morvane_app::diagnostics
