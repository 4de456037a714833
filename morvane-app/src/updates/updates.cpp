/*
 * Checks for a release, downloads it, keeps it staged in memory and installs it later. check()
 * moves the status from checking through downloading to ready, or to idle or failed, and passes
 * each change through set(). install_staged() takes the staged package out of the same
 * UpdateState, so both must be given the same one. spawn() repeats check() in the background until
 * an update is ready.
 */
#include "morvane_app/updates/updates.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::updates {
namespace {

namespace up = platform::updater;
constexpr std::string_view kTarget = "morvane_app::updates";

// The hint of "update_unconfigured" names the download page, a setting of
// the build; it lives as long as the program.
const std::string& unconfigured_hint() {
  static const std::string hint = fmt::format("Download the current version from {}.", kDownloadPage);
  return hint;
}

// Version, notes and counters stay at their defaults, so a failure shows nothing of the release
// that was being fetched.
UpdateStatus failed(UpdateTrigger trigger, ErrorReport reason) {
  UpdateStatus s;
  s.state = UpdateStatus::State::failed;
  s.trigger = trigger;
  s.checked_at = unix_now();
  s.reason = std::move(reason);
  return s;
}

ErrorReport report(std::string_view kind, std::string message, std::string_view hint, bool transient) {
  return ErrorReport{kind, std::move(message), hint, transient};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Stores first and emits second, so a listener that asks for the state on the event finds this
// status or a later one. Either part of the host may be absent.
UpdateStatus set(const UpdatesHost& host, UpdateStatus status) {
  if (host.state != nullptr) host.state->replace_status(status);
  if (host.emit) host.emit(status);
  return status;
}

// The updater's own choice of release is left to offered(), which also ranks build metadata. The
// callback gets the running version first and the release second.
std::expected<up::Updater, up::Error> build_updater(const UpdatesHost& host) {
  return up::Updater::build(host.updater, {host.manifest_url}, [](std::string_view current, const up::Release& r) {
    return offered(current, r.version);
  });
}

// The host is held by reference across every suspension, so it must outlive the coroutine.
// Failures are returned as a status with a reason.
asio::awaitable<UpdateStatus> check(const UpdatesHost& host, UpdateTrigger trigger) {
  if (host.state == nullptr) co_return UpdateStatus{};
  UpdateState& state = *host.state;
  // Held until the coroutine ends, so checks run one at a time. A manual check that waited behind
  // a background one then finds the staged update on the next line and returns its status without
  // a second download.
  auto guard = co_await state.check_lock().lock();
  if (state.is_staged()) co_return state.status();

  UpdateStatus checking;
  checking.state = UpdateStatus::State::checking;
  checking.trigger = trigger;
  // The time of the last check stays visible while the new one runs.
  checking.checked_at = state.status().checked_at;
  set(host, checking);

  auto updater = build_updater(host);
  if (!updater) {
    TOV_WARN(kTarget, "the updater is not configured in this build", {"error", updater.error().describe()});
    co_return set(host, failed(trigger, report("update_unconfigured", "This build has no updater.",
                                               unconfigured_hint(), false)));
  }
  auto offer = co_await updater->check(host.running_version);
  if (!offer) {
    TOV_DEBUG(kTarget, "update check failed", {"error", offer.error().describe()});
    co_return set(host, failed(trigger, report("update_check_failed",
                                               "Couldn't check for updates: " + offer.error().summary(),
                                               "This retries on its own. Check again once the machine is online.",
                                               true)));
  }
  // The outer expected holds a failed check; an empty optional inside it means that the check
  // worked and nothing newer was found.
  if (!*offer) {
    TOV_DEBUG(kTarget, "no update available", {"version", host.running_version});
    UpdateStatus idle;
    idle.trigger = trigger;
    idle.checked_at = unix_now();
    co_return set(host, idle);
  }
  const up::Release release = **offer;
  TOV_INFO(kTarget, "downloading update", {"version", release.version});
  set(host, UpdateStatus::downloading(release, trigger));

  // Progress at most once per `progress_every`; the chunk callback runs on
  // a blocking-pool thread while this task waits.
  std::uint64_t received = 0;
  auto last = std::chrono::steady_clock::now();
  // Capturing locals by reference works because this coroutine's frame stays alive while it awaits
  // the download. If progress_every were 100 ms, chunks at 40, 80 and 120 ms would give one
  // update, at 120 ms, with the bytes of all three.
  auto bytes = co_await updater->download(release, [&](std::size_t length, std::optional<std::uint64_t> announced) {
    received += length;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < host.progress_every) return;
    last = now;
    auto copy = state.set_progress(received, announced);
    if (host.emit) host.emit(copy);
  });
  if (!bytes) {
    TOV_WARN(kTarget, "update download failed", {"error", bytes.error().describe()}, {"version", release.version});
    co_return set(host, failed(trigger, report("update_download_failed",
                                               "Couldn't download the update: " + bytes.error().summary(),
                                               "This retries on its own. Nothing about the installed version has "
                                               "changed.",
                                               true)));
  }
  TOV_INFO(kTarget, "update staged", {"version", release.version}, {"bytes", bytes->size()});
  auto ready = UpdateStatus::downloading(release, trigger);
  // The last chunks may have fallen within the progress interval, so the final counters come from
  // the size of the package itself.
  ready.state = UpdateStatus::State::ready;
  ready.downloaded = bytes->size();
  ready.total = bytes->size();
  // Stored before "ready" is announced, so whoever reacts to that status can already take the
  // package. The sizes above must be read before the bytes are moved here.
  state.store(Staged{release, std::move(*bytes)});
  co_return set(host, ready);
}

bool install_staged(const UpdatesHost& host) {
  if (host.state == nullptr) return false;
  // Taking the package first means that a second call finds nothing and returns false, and that a
  // failed install doesn't keep the old bytes.
  auto staged = host.state->take();
  if (!staged) return false;
  TOV_INFO(kTarget, "installing update", {"version", staged->update.version});
  auto updater = build_updater(host);
  // If the updater can't be built, its error takes the place of the install result, and both cases
  // share the failure path below.
  auto installed = updater ? updater->install(staged->bytes) : std::unexpected(updater.error());
  if (installed) {
    TOV_INFO(kTarget, "update installed; it runs on the next launch");
    return true;
  }
  TOV_WARN(kTarget, "update install failed", {"error", installed.error().describe()});
  // The status leaves "ready": the user sees that nothing was installed, and
  // the next check starts afresh.
  auto status = host.state->status();
  set(host, failed(status.trigger, report("update_install_failed", "The update couldn't be installed.",
                                          "Quit and reopen Tovrelanda. The update installs on the next launch.",
                                          true)));
  return false;
}

void spawn(const asio::any_io_executor& executor, UpdatesHost host, Schedule schedule) {
  // The lambda captures nothing, because it is gone once spawn() returns. Host and schedule are
  // by-value parameters, so they live in the coroutine's frame.
  auto task = [](UpdatesHost h, Schedule s) -> asio::awaitable<void> {
    co_await sleep_for(s.first);
    for (;;) {
      auto status = co_await check(h, UpdateTrigger::background);
      if (status.state == UpdateStatus::State::ready) co_return;
      // The period counts from the end of a check, so a long download delays the next one and
      // checks don't pile up.
      co_await sleep_for(s.period);
    }
  };
  // Detached by design: the schedule lives until an update is staged or the
  // process ends.
  (void)platform::runtime::spawn(executor, task(std::move(host), schedule));
}

}  // namespace morvane_app::updates
