/*
 * Records how far a piece of work has got: its current step, the steps passed, the text of the
 * latest error and two device facts. A thread-local pointer names the slot in force, and the
 * writers reach its shelf through with_shelf, which takes the slot's lock and does nothing when no
 * slot is set. Pipeline code can therefore report progress without being handed a shelf. Readers
 * take a copy through snapshot.
 */
#include "morvane_core/observe/observe.hpp"

#include <algorithm>
#include <array>
#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "morvane_core/observe/detail/shelf_executor.hpp"
#include "platform/text/enum_names.hpp"

namespace morvane_core::observe {
namespace detail {
namespace {
// Null means the thread is outside a scope. The pointer does not own the slot.
thread_local Slot* t_current = nullptr;
}  // namespace

Slot* current() noexcept {
  return t_current;
}
// Nothing is saved here: a caller that nests scopes must read current() first and put that value
// back afterwards.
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
  // The recursion unwraps nested strands one layer at a time. A strand over a concrete executor
  // type does not match and ends in null.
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

using platform::text::EnumName;
// A new step needs its row at the matching position and a larger array size, or the build stops.
constexpr std::array<EnumName<Step>, 18> kStepLabels{{
    {Step::Service, "service"},
    {Step::Listed, "listed"},
    {Step::Lockdown, "lockdown"},
    {Step::PairRecordLookup, "pair_record_lookup"},
    {Step::TrustRequest, "trust_request"},
    {Step::TrustAnswer, "trust_answer"},
    {Step::PairRecordSave, "pair_record_save"},
    {Step::Provider, "provider"},
    {Step::DeveloperMode, "developer_mode"},
    {Step::TunnelProbe, "tunnel_probe"},
    {Step::ImageLookup, "image_lookup"},
    {Step::ImageLoad, "image_load"},
    {Step::ImageMount, "image_mount"},
    {Step::Tunnel, "tunnel"},
    {Step::DeveloperServices, "developer_services"},
    {Step::Heartbeat, "heartbeat"},
    {Step::LocationChannel, "location_channel"},
    {Step::Ready, "ready"},
}};
static_assert(platform::text::covers_enum(kStepLabels), "one label per step, in order");

constexpr std::array<EnumName<Phase::Kind>, 4> kPhaseNames{{
    {Phase::Kind::Connect, "connect"},
    {Phase::Kind::Drive, "drive"},
    {Phase::Kind::Command, "command"},
    {Phase::Kind::Closed, "closed"},
}};
static_assert(platform::text::covers_enum(kPhaseNames), "one name per phase, in order");

}  // namespace

std::string_view label(Step step) {
  return platform::text::name_of(kStepLabels, step, "unknown");
}

std::string_view Phase::name() const { return platform::text::name_of(kPhaseNames, kind, "connect"); }

// A step counts as passed once a different one is entered, and is listed once. Entering Service,
// Lockdown, then Service again leaves passed as Service, Lockdown with Service current, so the
// current step can also be in the list.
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

// Takes and returns the error by value so that it can wrap an error on its way into
// map_device_error, keeping the original text before the mapping.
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
