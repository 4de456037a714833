// Managed state: one shared object per type, registered once and looked up
// by its type from any command, task or hook.
//
//   registry.manage(std::make_shared<AppState>());     // at start-up
//   if (auto st = registry.get<AppState>()) ...         // anywhere, any thread
//
// The start-up registers the states every command may rely on before the
// window exists; the setup hook registers a few more once their files are
// read. A state is never replaced or removed while the process runs, so a
// pointer once obtained stays valid and means the same thing.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform::shell {

// Thread-safe. The lock guards only the map; the states guard themselves.
class StateRegistry {
 public:
  // Registers `state` under its type T. Returns false, keeping the first
  // one, when a state of that type is already registered.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  // The state registered under T, or null when there is none (yet).
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace platform::shell
