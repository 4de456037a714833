#pragma once
// The HTTP client of one disk-image download, as the download uses it: one
// GET whose response head (status, announced length) reaches `on_head`
// before any body byte, then whose body reaches `on_chunk` piece by piece.
// The application's client runs over the platform HTTP layer (https only,
// the system's trust store, a connect time-out of 15 s); tests may hand in
// their own.
//
// Every wait is bounded: no byte for `stall` (the response head included)
// ends the GET as `stalled`. Either callback may refuse by returning false,
// which ends the GET as `refused`. The callbacks run one at a time, in
// order, possibly on a thread of the blocking pool while the awaiting
// coroutine is suspended: they may use that coroutine's locals. Cancelling
// the awaiting coroutine abandons the transfer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/bytes/bytes.hpp"

namespace morvane_app::ddi_download {

// How long a response may go without sending anything, its head included.
inline constexpr std::chrono::seconds kStallLimit{30};

struct Head {
  long status = 0;
  std::string status_text;  // the code with its standard reason phrase: "404 Not Found"
  std::optional<std::uint64_t> content_length;
};

struct GetError {
  enum class Kind : std::uint8_t { stalled, refused, failed };
  Kind kind = Kind::failed;
  std::string text;  // the client's words, for `failed`
};

class Client {
 public:
  virtual ~Client() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<void, GetError>> get(
      std::string url, std::function<bool(const Head&)> on_head, std::function<bool(platform::ByteSpan)> on_chunk,
      std::chrono::milliseconds stall) = 0;
};

// The reason of a GET that stopped: "{url}: nothing for 30 seconds" or
// "{url}: {error}".
[[nodiscard]] std::string get_failure(std::string_view url, const GetError& error, std::chrono::milliseconds stall);

// "200 OK", "404 Not Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_text(long status);

}  // namespace morvane_app::ddi_download

namespace morvane_app::ddi_download {

// The application's client over the platform HTTP layer: `user_agent` on
// every request, a connect time-out of 15 s, https only. The error is the
// HTTP layer's text when it cannot be set up.
[[nodiscard]] std::expected<std::unique_ptr<Client>, std::string> http_client(std::string user_agent);

}  // namespace morvane_app::ddi_download
