/*
 * Describes the progress of an update and keeps the shared copy of it. UpdateStatus is a plain
 * value that to_json() turns into the message for the window. UpdateState guards the current
 * status and the staged package with two separate mutexes, so the two are not read or changed as
 * one step.
 */
#include "morvane_app/updates/status.hpp"

#include <array>
#include <chrono>
#include "platform/text/enum_names.hpp"

namespace morvane_app::updates {

std::string_view trigger_text(UpdateTrigger trigger) {
  return trigger == UpdateTrigger::manual ? "manual" : "background";
}

namespace {

using State = UpdateStatus::State;
constexpr std::array<platform::text::EnumName<State>, 5> kStateTexts{{
    {State::idle, "idle"},
    {State::checking, "checking"},
    {State::downloading, "downloading"},
    {State::ready, "ready"},
    {State::failed, "failed"},
}};
static_assert(platform::text::covers_enum(kStateTexts), "one text per update state, in order");

}  // namespace

std::string_view state_text(UpdateStatus::State state) { return platform::text::name_of(kStateTexts, state, "idle"); }

// A system clock set before 1970 gives nullopt, since a negative count would turn into a huge
// unsigned number.
std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

UpdateStatus UpdateStatus::downloading(const platform::updater::Release& release, UpdateTrigger trigger) {
  UpdateStatus s;
  s.state = State::downloading;
  s.trigger = trigger;
  s.version = release.version;
  s.notes = release.notes;
  s.checked_at = unix_now();
  return s;
}

// Every key is written each time, with null for an absent value, so a reader needn't tell a
// missing key from an empty one. The ordered type keeps the keys in the order assigned here.
nlohmann::ordered_json UpdateStatus::to_json() const {
  auto optional = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j;
  j["state"] = state_text(state);
  j["trigger"] = trigger_text(trigger);
  j["version"] = optional(version);
  j["notes"] = optional(notes);
  j["downloaded"] = downloaded;
  j["total"] = optional(total);
  j["checked_at"] = optional(checked_at);
  j["reason"] = reason ? reason->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void UpdateState::replace_status(UpdateStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

// Changes only the counters and returns a copy taken under the same lock, so both numbers belong
// together.
UpdateStatus UpdateState::set_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  std::lock_guard lock(status_mutex_);
  status_.downloaded = downloaded;
  // A chunk without an announced total keeps the one already known.
  if (total) status_.total = total;
  return status_;
}

bool UpdateState::is_staged() const {
  std::lock_guard lock(staged_mutex_);
  return staged_.has_value();
}

void UpdateState::store(Staged staged) {
  std::lock_guard lock(staged_mutex_);
  staged_ = std::move(staged);
}

std::optional<Staged> UpdateState::take() {
  std::lock_guard lock(staged_mutex_);
  std::optional<Staged> out;
  // The swap leaves staged_ empty. Moving from it would leave it engaged with a moved-from value,
  // and is_staged() would still say true.
  out.swap(staged_);
  return out;
}

}  // namespace morvane_app::updates
