/*
 * Uploads queued reports and daily error counts, and decides from each reply what happens to the
 * upload. run_sender loops over passes; a pass first turns crash files into queued reports, then
 * empties the report queue as far as it can, then sends the counts. Each upload goes through
 * send::post, whose Reply says whether to drop the item, keep it for later, or also remember it as
 * the last one sent. File and queue work runs on blocking threads, and one pass finishes before
 * the next begins.
 */
#include "morvane_app/diagnostics/send.hpp"

#include <charconv>
#include <exception>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/payload.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::diagnostics {

namespace send {

namespace {

// A reply worth reading is a few bytes of JSON; a larger one is not read
// (and then counts as accepted, like any reply that cannot be read).
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Accepts printable ASCII from space to tilde. Tabs, line breaks and bytes above 0x7E are refused,
// so a version text cannot break the header it is placed in.
bool header_value(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

}  // namespace

// Reads a delay in whole seconds. " +120 " gives 120; an empty value, "-5", "1.5" or a date gives
// none, and the report is then put off without a stated delay.
std::optional<std::uint64_t> retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 32 && u <= 126) || c == '\t')) return std::nullopt;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // The number parser does not accept a plus sign, so one is removed here. A second one, as in
  // "++5", fails the digit check below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // After the digit check the remaining failure is a number too large for 64 bits, which gives
  // none instead of a wrapped value.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// Maps a status and its reply text to one of four outcomes. A 2xx counts as sent unless the text
// says the item was not stored, so an unreadable reply is not a reason to send again. 400, 413 and
// 415 are final for this body. Any other status, such as 404 or 503, is tried later, and only 429
// can bring a delay.
Reply classify(long status, std::optional<std::string_view> text, std::optional<std::string_view> retry) {
  if (status >= 200 && status <= 299) {
    if (!text) return Reply::sent();
    // Only U+0020 is taken out: "stored": false counts, "stored":\tfalse
    // does not.
    std::string squeezed;
    // Removing spaces lets one search find both "stored":false and "stored" : false without
    // parsing the JSON. The squeezed copy is used only for this search.
    squeezed.reserve(text->size());
    for (char c : *text) {
      if (c != ' ') squeezed.push_back(c);
    }
    if (squeezed.find("\"stored\":false") != std::string::npos) return Reply::not_stored();
    return Reply::sent();
  }
  if (status == 400 || status == 413 || status == 415) return Reply::refused(status);
  if (status == 429) return Reply::later(retry ? retry_after(*retry) : std::nullopt);
  return Reply::later();
}

// Makes one upload attempt and reports every outcome as a Reply; a missing answer becomes later,
// so the item is kept. Arguments are taken by value because the coroutine is suspended while the
// request runs.
asio::awaitable<Reply> post(std::string body, std::string path, std::string version, service::Service service,
                            Timing timing) {
  const std::string agent = "Tovrelanda/" + version;
  // A version that is not a header value leaves no request to make.
  if (!header_value(agent)) co_return Reply::later();
  service::Post post;
  post.path = path;
  post.body = std::move(body);
  post.timeouts = {timing.connect_timeout, timing.total_timeout};
  post.user_agent = agent;
  // Only an accepted upload's reply is read.
  post.read_reply = [](long status) { return status >= 200 && status <= 299; };
  post.max_reply_bytes = kMaxReplyBytes;
  auto answer = co_await service::post_json(service, std::move(post));
  // No head: nothing reached the service, or nothing came back in time.
  if (!answer) co_return Reply::later();
  // A head without a readable body has no text.
  std::optional<std::string> text;
  // Invalid bytes are replaced and not rejected, so a damaged reply can still be searched.
  if (answer->body) text = platform::lossy_utf8(*answer->body);
  co_return classify(answer->status, text, answer->retry_after);
}

}  // namespace send

namespace {

constexpr std::string_view kTarget = "morvane_app::diagnostics";

// Keeps the last accepted upload; the file is written under the same lock
// so two writers cannot interleave. The folder is not created for it.
void keep_sent(Diagnostics& d, bool report, const std::string& body, std::uint64_t at) {
  // Reports and counts have separate slots, so storing one leaves the other as it was, and the
  // file is written with both each time.
  d.last_sent.with([&](LastSent& sent) {
    if (report) {
      sent.report = body;
      sent.report_at = at;
    } else {
      sent.counts = body;
      sent.counts_at = at;
    }
    if (d.dir) (void)platform::fs::write_atomic(*d.dir / "last-sent.json", sent.encode());  // ignored on failure
  });
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Moves crash files left in the crashes folder into the report queue. Every file adds to the crash
// total, but only those within the crash budget become reports. The file is removed last, so
// stopping before that point leaves it for a later pass.
asio::awaitable<void> send_crashes(platform::shell::AppHandle app) {
  auto d = app.state<Diagnostics>();
  if (!d || !d->dir) co_return;
  const auto folder = *d->dir / "crashes";
  auto files = co_await platform::runtime::spawn_blocking([&] { return crash::pending(folder); });
  for (auto& [path, file] : files) {
    d->ledger.total(ledger::Total::crashes);
    const bool allowed = d->tracker.with([](tracker::Tracker& t) { return t.allow_crash(); });
    if (allowed) co_await enqueue_report(app, "crash", file.phone, std::nullopt, file.crash);
    // Only now: the report is in the queue (or was not allowed).
    co_await platform::runtime::spawn_blocking([&] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
  }
}

// Sends due reports one at a time until none is due or one has to wait. Sent, not stored and
// refused all remove the entry, which is what lets the loop move on to the next.
asio::awaitable<void> send_reports(std::shared_ptr<Diagnostics> d) {
  for (;;) {
    auto due = co_await platform::runtime::spawn_blocking([&] { return d->queue.next_due(d->now_unix()); });
    for (std::size_t i = 0; i < due.expired; ++i) d->ledger.total(ledger::Total::reports_dropped);
    if (!due.entry) co_return;
    // Refers into due, which lives until the end of this round. The blocking calls below may
    // capture it by reference because each is awaited before the round goes on.
    const queue::Entry& entry = *due.entry;
    const send::Reply reply = co_await send::post(entry.body, std::string(service::kReportsPath), d->version,
                                                  d->service, d->timing);
    const std::uint64_t now = d->now_unix();
    switch (reply.kind) {
      case send::Reply::Kind::sent:
        co_await platform::runtime::spawn_blocking([&] {
          // Taken off the queue before the copy is kept, so a failure to write that copy cannot
          // cause a second upload.
          d->queue.done(entry.report_id);
          keep_sent(*d, true, entry.body, now);
        });
        break;
      case send::Reply::Kind::not_stored:
        co_await platform::runtime::spawn_blocking([&] { d->queue.done(entry.report_id); });
        break;
      case send::Reply::Kind::refused:
        TOV_WARN(kTarget, "an error report was refused, dropping it", {"status", reply.status});
        co_await platform::runtime::spawn_blocking([&] { d->queue.done(entry.report_id); });
        d->ledger.total(ledger::Total::reports_dropped);
        break;
      case send::Reply::Kind::later:
        // The entry stays queued with the new time and the server's delay, if any. The pass over
        // reports ends here, so the other entries are not tried against a service that just failed
        // or asked for a break.
        co_await platform::runtime::spawn_blocking([&] { d->queue.later(entry.report_id, now, reply.delay); });
        co_return;
    }
    co_await pause(d->timing.pause);
  }
}

// Sends one body per day that the ledger offers. A day is forgotten once it is accepted, not
// stored or refused; a later reply stops the loop and leaves that day and the following ones for
// another pass.
asio::awaitable<void> send_counts(std::shared_ptr<Diagnostics> d) {
  const auto days = d->ledger.sendable();
  for (const auto& [day, record] : days) {
    const std::string body = payload::Counts(day, record, d->version).body();
    const send::Reply reply =
        co_await send::post(body, std::string(service::kCountsPath), d->version, d->service, d->timing);
    switch (reply.kind) {
      case send::Reply::Kind::sent: {
        d->ledger.forget(day);
        const std::uint64_t now = d->now_unix();
        co_await platform::runtime::spawn_blocking([&] { keep_sent(*d, false, body, now); });
        break;
      }
      case send::Reply::Kind::not_stored: d->ledger.forget(day); break;
      case send::Reply::Kind::refused:
        TOV_WARN(kTarget, "error counts refused, dropping the day", {"status", reply.status}, {"day", day});
        d->ledger.forget(day);
        break;
      case send::Reply::Kind::later: co_return;
    }
  }
}

// The order carries meaning: crash reports queued by the first step can go out in the second. The
// ledger is written before the settings are checked, so counts reach the disk even when sending is
// off, and again at the end to keep the days forgotten and totals added on the way.
asio::awaitable<void> sender_pass(platform::shell::AppHandle app) {
  auto d = app.state<Diagnostics>();
  if (!d) co_return;
  co_await platform::runtime::spawn_blocking([&] { d->ledger.write_if_dirty(); });
  const Settings settings = d->settings();
  // Both are required: with reports enabled but the notice not yet seen, nothing is uploaded.
  if (!settings.enabled || !settings.notice_seen) co_return;
  co_await send_crashes(app);
  co_await send_reports(d);
  co_await send_counts(d);
  co_await platform::runtime::spawn_blocking([&] { d->ledger.write_if_dirty(); });
}

// Runs for the life of the app and ends by itself only if there is no Diagnostics state. A pass
// starts on a newly queued report, on the SURVIVED signal or on the periodic tick.
asio::awaitable<void> run_sender(platform::shell::AppHandle app) {
  using namespace asio::experimental::awaitable_operators;
  auto d = app.state<Diagnostics>();
  if (!d) co_return;
  (void)co_await take_survey(*d);  // kept in the state
  platform::runtime::Interval ticks(co_await asio::this_coro::executor, d->timing.period);
  for (;;) {
    // Whichever comes first; the others keep their wake for the next wait.
    (void)co_await (d->wake.wait() || crash::SURVIVED.wait() || ticks.tick());
    co_await sender_pass(app);
  }
}

}  // namespace morvane_app::diagnostics
