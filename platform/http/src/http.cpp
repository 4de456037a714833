#include "platform/http/http.hpp"

#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

// libcurl's global state must be set up once, before any handle exists and
// never concurrently with another thread creating one.
bool global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  Bytes* body;
  std::size_t cap;
  bool overflowed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink->cap - sink->body->size()) {
    sink->overflowed = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  sink->body->insert(sink->body->end(), bytes, bytes + n);
  return n;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return Error::Kind::connect;
    case CURLE_FILESIZE_EXCEEDED: return Error::Kind::too_large;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE: return Error::Kind::setup;
    default: return Error::Kind::transfer;
  }
}

}  // namespace

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::setup: return "the HTTP client could not be set up";
    case Kind::connect: return "the server could not be reached";
    case Kind::timeout: return "the request timed out";
    case Kind::too_large: return "the answer is larger than allowed";
    case Kind::transfer: return "the request failed";
  }
  return "the request failed";
}

std::string Error::describe() const {
  if (detail_.empty()) return std::string(message());
  return fmt::format("{}: {}", message(), detail_);
}

std::expected<Response, Error> post_blocking(const Request& request) {
  if (!global_init()) return std::unexpected(Error(Error::Kind::setup, "libcurl did not initialise"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error(Error::Kind::setup, "no libcurl handle"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();  // now owned through `next`
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!append(fmt::format("{}: {}", name, value))) {
      return std::unexpected(Error(Error::Kind::setup, "out of memory for headers"));
    }
  }
  // libcurl asks for "100 Continue" before larger bodies and waits up to a
  // second for it; plain servers never send one.
  if (!append("Expect:")) return std::unexpected(Error(Error::Kind::setup, "out of memory for headers"));

  Response response;
  Sink sink{&response.body, request.max_response_bytes};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads run requests at once
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                   request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Refuses an announced length above the cap before the body is read; the
  // write callback catches bodies without one.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    if (sink.overflowed) {
      return std::unexpected(
          Error(Error::Kind::too_large, fmt::format("more than {} bytes", request.max_response_bytes)));
    }
    return std::unexpected(Error(kind_of(code), std::move(detail)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

asio::awaitable<std::expected<Response, Error>> post(Request request) {
  co_return co_await runtime::spawn_blocking([request = std::move(request)] { return post_blocking(request); });
}

}  // namespace platform::http
