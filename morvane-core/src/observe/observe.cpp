#include "morvane_core/observe/observe.hpp"

#include <algorithm>
#include <array>
#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "morvane_core/observe/detail/shelf_executor.hpp"

namespace morvane_core::observe {
namespace detail {
namespace {
thread_local Slot* t_current = nullptr;
}  // namespace

Slot* current() noexcept {
  return t_current;
}
void set_current(Slot* slot) noexcept {
  t_current = slot;
}

Slot* slot_of(const asio::any_io_executor& executor) noexcept {
  // any_executor::target<T>() in this Asio casts without checking the type,
  // so the type is compared first.
  if (!executor) return nullptr;
  if (executor.target_type() == typeid(ShelfExecutor)) return executor.target<ShelfExecutor>()->slot();
  // Tasks commonly run on a strand over their spawner's executor.
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (executor.target_type() == typeid(AnyStrand)) return slot_of(executor.target<AnyStrand>()->get_inner_executor());
  return nullptr;
}

}  // namespace detail

namespace {

// Runs `fn` on the current shelf under its lock; nothing outside a scope.
template <typename Fn>
void with_shelf(Fn&& fn) {
  detail::Slot* slot = detail::current();
  if (slot == nullptr) return;
  std::lock_guard lock(slot->mutex);
  fn(slot->shelf);
}

constexpr std::array<std::string_view, 18> kStepLabels = {
    "service",          "listed",   "lockdown",           "pair_record_lookup", "trust_request",    "trust_answer",
    "pair_record_save", "provider", "developer_mode",     "tunnel_probe",       "image_lookup",     "image_load",
    "image_mount",      "tunnel",   "developer_services", "heartbeat",          "location_channel", "ready",
};

}  // namespace

std::string_view label(Step step) {
  auto index = static_cast<std::size_t>(step);
  return index < kStepLabels.size() ? kStepLabels[index] : std::string_view("unknown");
}

std::string_view Phase::name() const {
  switch (kind) {
    case Kind::Connect: return "connect";
    case Kind::Drive: return "drive";
    case Kind::Command: return "command";
    case Kind::Closed: return "closed";
  }
  return "connect";
}

void enter(Step step) {
  with_shelf([step](Shelf& shelf) {
    std::optional<Step> previous = shelf.step;
    shelf.step = step;
    if (previous && *previous != step &&
        std::find(shelf.passed.begin(), shelf.passed.end(), *previous) == shelf.passed.end()) {
      shelf.passed.push_back(*previous);
    }
  });
}

void note_cause(const corvex::core::CorvexError& error) {
  // Build the text before taking the lock; the shelf only swaps it in.
  if (detail::current() == nullptr) return;
  std::string text = error.debug();
  with_shelf([&text](Shelf& shelf) { shelf.cause = std::move(text); });
}

corvex::core::CorvexError noted(corvex::core::CorvexError error) {
  note_cause(error);
  return error;
}

void note_disk_image(std::string_view state) {
  with_shelf([state](Shelf& shelf) { shelf.disk_image = std::string(state); });
}

void note_developer_mode(bool on) {
  with_shelf([on](Shelf& shelf) { shelf.developer_mode = on ? "on" : "off"; });
}

void reset() {
  with_shelf([](Shelf& shelf) { shelf = Shelf{}; });
}

Shelf snapshot() {
  detail::Slot* slot = detail::current();
  return slot == nullptr ? Shelf{} : slot->copy();
}

}  // namespace morvane_core::observe
