#pragma once
// One command to every open session at once, and one answer from their
// replies.
//
// Sessions whose link is still connecting (Connecting, Retrying) are "busy":
// they queue commands until their link is ready, which may take a whole
// connect walk. When at least one session is responsive (Ready, Fault,
// Blocked, Closed), the busy ones get the command on detached tasks and
// only the responsive ones are waited for; when all are busy, all are
// waited for. Every session waited for gets its command on a task of its
// own, all started before the first is awaited, so the broadcast lasts as
// long as its slowest session. The answer is success when every awaited
// session succeeded, else the report of the first failure in list order
// (whichever failed first in time); every awaited task runs to its end.
//
// Written over any handle type with `state()`, so the rules test with fake
// sessions in every link state; the application's broadcast hands it the
// open sessions' `SessionHandle`s.

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/session/command.hpp"
#include "morvane_core/session/state.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::commands::session {

// Success, or the one report a command answers.
using Outcome = std::expected<void, morvane_core::error::ErrorReport>;

enum class LinkClass : std::uint8_t { busy, responsive };

[[nodiscard]] constexpr LinkClass link_class(morvane_core::session::Link::Kind kind) {
  using K = morvane_core::session::Link::Kind;
  return kind == K::Connecting || kind == K::Retrying ? LinkClass::busy : LinkClass::responsive;
}

template <typename H>
concept SessionLike = std::copy_constructible<H> && requires(const H& h) {
  { h.state() } -> std::convertible_to<morvane_core::session::SessionState>;
};

// The per-session operation: called once per session with its own copy of
// the handle. The awaitable it returns must own everything it uses (call a
// coroutine function that takes its arguments by value; a coroutine lambda's
// captures would die with the lambda).
template <typename H>
using PerSession = std::function<asio::awaitable<morvane_core::session::Reply>(H)>;

// `closed` gives the report of a broadcast with no session, and of an
// awaited task that ended abnormally (it may record the failure).
template <SessionLike H>
asio::awaitable<Outcome> broadcast_to(asio::any_io_executor executor, std::vector<H> handles, PerSession<H> op,
                                      std::function<morvane_core::error::ErrorReport()> closed) {
  if (handles.empty()) co_return std::unexpected(closed());
  std::vector<H> busy;
  std::vector<H> responsive;
  for (auto& h : handles) {
    (link_class(h.state().link.kind()) == LinkClass::busy ? busy : responsive).push_back(std::move(h));
  }
  std::vector<H>* awaited = &responsive;
  if (responsive.empty()) {
    awaited = &busy;
  } else {
    // Served, not waited for: the JoinHandle is dropped, which detaches the
    // task, and its outcome reaches nobody.
    for (auto& h : busy) (void)platform::runtime::spawn(executor, op(std::move(h)));
  }
  std::vector<platform::runtime::JoinHandle<morvane_core::session::Reply>> tasks;
  tasks.reserve(awaited->size());
  for (auto& h : *awaited) tasks.push_back(platform::runtime::spawn(executor, op(std::move(h))));

  std::optional<morvane_core::error::ErrorReport> first;
  for (auto& task : tasks) {
    auto ended = co_await task.join();
    if (first) continue;
    if (!ended) {
      first = closed();
    } else if (!*ended) {
      first = morvane_core::error::ErrorReport::from(ended->error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Outcome{};
}

}  // namespace morvane_app::commands::session
