#pragma once
// The self-update status that the web UI follows ("update://state" and the
// update commands), and the update state that holds it.
//
// `UpdateState` is the managed state of self-update: the current status
// behind one plain mutex, the staged update (verified package bytes in
// memory) behind a second, and the check lock, an asynchronous mutex that
// only grants the right to run a check. The two plain mutexes are held
// only to copy or replace a value, never together and never across a wait.
// Safe to use from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane_core/error/error_report.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/updater/updater.hpp"

namespace morvane_app::updates {

using morvane_core::error::ErrorReport;

enum class UpdateTrigger : std::uint8_t { background, manual };
[[nodiscard]] std::string_view trigger_text(UpdateTrigger trigger);

struct UpdateStatus {
  enum class State : std::uint8_t { idle, checking, downloading, ready, failed };
  State state = State::idle;
  UpdateTrigger trigger = UpdateTrigger::background;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> checked_at;  // Unix seconds
  std::optional<ErrorReport> reason;        // only in "failed"

  // The status announcing the download of `release`: "downloading", this
  // trigger, its version and notes, checked_at now.
  [[nodiscard]] static UpdateStatus downloading(const platform::updater::Release& release, UpdateTrigger trigger);

  // All eight keys, in order; absent values as null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

[[nodiscard]] std::string_view state_text(UpdateStatus::State state);
// Unix seconds now; nothing when the clock reads before 1970.
[[nodiscard]] std::optional<std::uint64_t> unix_now();

// A downloaded, verified update waiting to be installed.
struct Staged {
  platform::updater::Release update;
  platform::Bytes bytes;
};

class UpdateState {
 public:
  [[nodiscard]] UpdateStatus status() const;
  void replace_status(UpdateStatus status);
  // Sets the progress of a running download in place and returns a copy.
  [[nodiscard]] UpdateStatus set_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);

  [[nodiscard]] bool is_staged() const;
  void store(Staged staged);
  [[nodiscard]] std::optional<Staged> take();

  [[nodiscard]] platform::runtime::Mutex& check_lock() { return check_lock_; }

 private:
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex staged_mutex_;
  std::optional<Staged> staged_;
  platform::runtime::Mutex check_lock_;
};

}  // namespace morvane_app::updates
