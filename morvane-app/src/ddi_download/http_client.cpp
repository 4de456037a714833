#include <fmt/format.h>

#include "morvane_app/ddi_download/client.hpp"
#include "platform/http/http.hpp"

namespace morvane_app::ddi_download {
namespace {

namespace http = platform::http;

constexpr std::chrono::seconds kConnectTimeout{15};
// No overall limit is wanted (a slow but steady download must finish; the
// stall limit catches a dead one), but the layer needs one: half a day.
constexpr std::chrono::hours kTotalTimeout{12};
// Our own callbacks count and refuse bodies by their listed sizes; the
// layer's cap only has to stay out of their way.
constexpr std::size_t kLayerCap = std::size_t{1} << 30;

class HttpClient final : public Client {
 public:
  explicit HttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  asio::awaitable<std::expected<void, GetError>> get(std::string url, std::function<bool(const Head&)> on_head,
                                                     std::function<bool(platform::ByteSpan)> on_chunk,
                                                     std::chrono::milliseconds stall) override {
    http::Request request;
    request.method = http::Method::get;
    request.url = std::move(url);
    request.user_agent = user_agent_;
    request.connect_timeout = kConnectTimeout;
    request.total_timeout = kTotalTimeout;
    request.stall_timeout = stall;
    request.max_response_bytes = kLayerCap;
    request.on_head = [on_head = std::move(on_head)](const http::Response& response) {
      return on_head(Head{response.status, status_text(response.status), response.content_length});
    };
    request.on_chunk = std::move(on_chunk);
    auto done = co_await http::fetch(std::move(request));
    if (done) co_return std::expected<void, GetError>{};
    const auto& e = done.error();
    switch (e.kind()) {
      case http::Error::Kind::refused: co_return std::unexpected(GetError{GetError::Kind::refused, e.describe()});
      case http::Error::Kind::timeout: co_return std::unexpected(GetError{GetError::Kind::stalled, e.describe()});
      default: co_return std::unexpected(GetError{GetError::Kind::failed, e.describe()});
    }
  }

 private:
  std::string user_agent_;
};

}  // namespace

std::expected<std::unique_ptr<Client>, std::string> http_client(std::string user_agent) {
  return std::make_unique<HttpClient>(std::move(user_agent));
}

}  // namespace morvane_app::ddi_download
