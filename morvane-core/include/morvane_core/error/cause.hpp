#pragma once
// The underlying cause a core error carries: a lower layer's error (a device
// error, a coordinate error) kept whole, without the error module knowing
// its type. Each domain converts its own errors at its boundary and hands the
// original over as a `Cause`; whoever knows the type gets it back with `as`.
//
// Plain value: copyable (copies share the immutable error), comparable
// (equal when both hold the same type and equal values), safe to hand
// between threads.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace morvane_core::error {

// What a cause must offer: the standard error interface, its fixed one-line
// `message()` and its own underlying cause's message (`source()`, empty when
// it has none), and `debug()` (the kind's name with its payload) when it has
// one. A library's narrower errors (a heartbeat or an instruments error)
// offer no `source()`: they convert into their library's whole error first
// instead of riding along as themselves. The interface comes first in the
// test: a type without it is refused before its copy is looked at (a
// variant holding a Cause would otherwise ask about itself).
template <typename E>
concept ErrorInterface = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.source() } -> std::convertible_to<std::optional<std::string>>;
};
template <typename E>
concept CauseError = ErrorInterface<E> && std::copy_constructible<E> && std::equality_comparable<E>;

class Cause {
 public:
  // The same-type test comes first: it keeps Cause's own copy from asking
  // whether Cause is a CauseError, which would ask about its copy again.
  template <typename E>
    requires(!std::same_as<std::remove_cvref_t<E>, Cause> && CauseError<E>)
  Cause(E error)  // NOLINT: converts implicitly wherever a domain hands its error over
      : held_(std::make_shared<const Held<E>>(std::move(error))) {}

  // The held error's message.
  [[nodiscard]] std::string message() const { return held_->message(); }
  // Its debug form (the message in quotes when the error has none).
  [[nodiscard]] std::string debug() const { return held_->debug(); }
  // The held error's own underlying cause, when it has one.
  [[nodiscard]] std::optional<std::string> source() const { return held_->source(); }

  // The held error when it is an `E`, else null.
  template <typename E>
  [[nodiscard]] const E* as() const {
    const auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held ? &held->error : nullptr;
  }

  friend bool operator==(const Cause& a, const Cause& b) { return a.held_->equals(*b.held_); }

 private:
  struct Base {
    virtual ~Base() = default;
    [[nodiscard]] virtual std::string message() const = 0;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual std::optional<std::string> source() const = 0;
    [[nodiscard]] virtual bool equals(const Base& other) const = 0;
  };

  template <typename E>
  struct Held final : Base {
    explicit Held(E e) : error(std::move(e)) {}
    [[nodiscard]] std::string message() const override { return error.message(); }
    [[nodiscard]] std::string debug() const override {
      if constexpr (requires { { error.debug() } -> std::convertible_to<std::string>; }) {
        return error.debug();
      } else {
        return quoted(error.message());
      }
    }
    [[nodiscard]] std::optional<std::string> source() const override { return error.source(); }
    [[nodiscard]] bool equals(const Base& other) const override {
      const auto* same = dynamic_cast<const Held*>(&other);
      return same != nullptr && same->error == error;
    }
    E error;
  };

  // The debug form of a text: in double quotes, with quotes and backslashes
  // escaped.
  [[nodiscard]] static std::string quoted(const std::string& text);

  std::shared_ptr<const Base> held_;
};

}  // namespace morvane_core::error
