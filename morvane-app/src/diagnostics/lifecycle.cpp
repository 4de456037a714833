#include "morvane_app/diagnostics/lifecycle.hpp"

#include <system_error>

#include "files.hpp"
#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/send.hpp"

namespace morvane_app::diagnostics {

namespace {

namespace fs = std::filesystem;

// Whether any entry is listed in the crash folder; one that cannot be read
// counts, a folder that cannot be listed counts as empty.
bool crash_waiting(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// Every crash file waiting in the folder (the same files the sender would
// take up), deleted; a file that cannot be deleted stays.
void delete_crash_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  for (const auto& p : files) fs::remove(p, ec);
}

}  // namespace

std::expected<void, std::string> load_and_init(const platform::shell::AppHandle& app) {
  (void)app.manage(Diagnostics::load(app));  // registered once: a second setup keeps the first
  init(app);
  return {};
}

std::expected<void, std::string> start_sender(const platform::shell::AppHandle& app) {
  (void)spawn(app);  // the sender runs until the process ends
  return {};
}

void init(const platform::shell::AppHandle& app) {
  (void)APP.set(app);  // a later call keeps the first handle
  auto d = app.state<Diagnostics>();
  if (!d || !d->dir) return;
  crash::install(*d->dir / "crashes", d->redactor);
}

platform::runtime::JoinHandle<void> spawn(const platform::shell::AppHandle& app) {
  auto d = app.state<Diagnostics>();
  if (!d) return {};
  if (d->dir) {
    std::error_code ec;
    const bool marker = fs::symlink_status(*d->dir / "running", ec).type() != fs::file_type::not_found && !ec;
    if (marker && !crash_waiting(*d->dir / "crashes") && d->settings().enabled) {
      d->ledger.total(ledger::Total::unclean_exits);
    }
    (void)detail::replace_file(*d->dir / "running", "");  // ignored on failure
  }
  return app.spawn(run_sender(app));
}

void on_exit(const platform::shell::AppHandle& app) {
  auto d = app.state<Diagnostics>();
  if (!d) return;
  d->ledger.write_if_dirty();
  if (d->dir) {
    std::error_code ignored;
    fs::remove(*d->dir / "running", ignored);
  }
}

StatusDto diagnostics_set_enabled(Diagnostics& d, bool enabled) {
  Settings s = d.settings();
  s.enabled = enabled;
  d.save_settings(s);
  if (enabled) {
    d.wake.notify();
  } else {
    d.ledger.clear();
    d.queue.clear();
    if (d.dir) delete_crash_files(*d.dir / "crashes");
  }
  return status(d);
}

StatusDto diagnostics_notice_seen(Diagnostics& d) {
  Settings s = d.settings();
  if (!s.notice_seen) {
    s.notice_seen = true;
    d.save_settings(s);
    d.wake.notify();
  }
  return status(d);
}

}  // namespace morvane_app::diagnostics
