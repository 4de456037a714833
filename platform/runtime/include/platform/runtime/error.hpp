// Errors of the runtime's primitives. All are values; none is thrown.
//
// The only exception that crosses a runtime await is Asio's
// `operation_aborted`, raised in a coroutine whose wait was cancelled (its
// task was aborted, or it lost an `a || b`). It unwinds the coroutine so its
// destructors run; code must let it pass (no `catch (...)` that swallows it).
#pragma once

#include <string>
#include <string_view>

namespace platform::runtime {

// The other side of a channel, one-shot or watch is gone, or the channel was
// closed.
struct Closed {
  [[nodiscard]] std::string_view message() const { return "channel closed"; }
  friend bool operator==(const Closed&, const Closed&) = default;
};

// Why a spawned task produced no value.
class JoinError {
 public:
  enum class Kind {
    // `JoinHandle::abort` stopped the task before it finished.
    aborted,
    // The task ended with an exception (a bug: tasks report failures as values).
    failed,
  };

  [[nodiscard]] static JoinError aborted() { return JoinError(Kind::aborted, {}); }
  [[nodiscard]] static JoinError failed(std::string detail) { return JoinError(Kind::failed, std::move(detail)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // For `failed`: the exception's text, for the log.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string_view message() const { return kind_ == Kind::aborted ? "task aborted" : "task failed"; }

 private:
  JoinError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace platform::runtime
