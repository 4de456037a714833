// A TLS client session over any `ReadWrite`, through OpenSSL memory BIOs:
// OpenSSL reads ciphertext from `in_` (which we fill from the inner stream)
// and writes ciphertext to `out_` (which we drain to the inner stream).
//
// A reader and a writer may run at once on one strand (the ReadWrite
// contract). Both may produce ciphertext (a read can answer a key update), so
// draining `out_` is done by one coroutine at a time: whoever finds it busy
// leaves the rest to the one draining, which loops until `out_` is empty.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvex/sni/sni.hpp"
#include "platform/log/log.hpp"
#include "tls_internal.hpp"

namespace corvex::sni {
namespace {

using namespace detail;

// One TLS record at most, plus header and tag room.
constexpr std::size_t kChunk = 16 * 1024 + 512;

class TlsStream final : public core::ReadWrite {
 public:
  TlsStream(std::shared_ptr<ClientConfig::Impl> config, Owned<SSL> ssl, BIO* in, BIO* out, core::BoxedReadWrite inner)
      : config_(std::move(config)), ssl_(std::move(ssl)), in_(in), out_(out), inner_(std::move(inner)) {}

  // Drives the handshake to its end.
  asio::awaitable<core::IoResult<void>> handshake() {
    while (true) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      std::string failure = e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ ? std::string() : error_text(e);
      // Send what OpenSSL produced, a failure alert included, so the phone
      // learns why we hang up.
      auto drained = co_await drain();
      if (!failure.empty()) co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::InvalidData, failure));
      if (!drained) co_return std::unexpected(drained.error());
      if (e == SSL_ERROR_NONE) co_return core::IoResult<void>{};
      auto n = co_await fill();
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::UnexpectedEof, "tls handshake eof"));
    }
  }

  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    if (failed_) co_return std::unexpected(*failed_);
    if (buffer.empty()) co_return std::size_t{0};
    while (true) {
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};  // close_notify
      std::string failure = e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ ? std::string() : error_text(e);
      // With TLS 1.3 the phone's refusal of our certificate arrives here, on
      // the first read after the handshake, as an alert.
      auto drained = co_await drain();
      if (!failure.empty()) co_return fail(core::IoError::with_kind(core::IoError::Kind::InvalidData, failure));
      if (!drained) co_return std::unexpected(drained.error());
      if (e == SSL_ERROR_NONE) co_return n;
      if (peer_closed_) co_return std::size_t{0};
      auto got = co_await fill();
      if (!got) co_return fail(got.error());
      // The phone may close without close_notify; that is the end of the stream.
      if (*got == 0) peer_closed_ = true;
    }
  }

  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    if (failed_) co_return std::unexpected(*failed_);
    if (buffer.empty()) co_return std::size_t{0};
    ERR_clear_error();
    std::size_t n = 0;
    auto len = std::min(buffer.size(), std::size_t{64} * 1024);
    if (SSL_write_ex(ssl_.get(), buffer.data(), len, &n) != 1) {
      int e = SSL_get_error(ssl_.get(), 0);
      co_return fail(core::IoError::with_kind(core::IoError::Kind::InvalidData, error_text(e)));
    }
    auto drained = co_await drain();
    if (!drained) co_return std::unexpected(drained.error());
    co_return n;
  }

  asio::awaitable<core::IoResult<void>> flush() override {
    if (failed_) co_return std::unexpected(*failed_);
    auto drained = co_await drain();
    if (!drained) co_return std::unexpected(drained.error());
    co_return co_await inner_->flush();
  }

  asio::awaitable<core::IoResult<void>> shutdown() override {
    if (!failed_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());  // queues close_notify; the peer's is not awaited
      auto drained = co_await drain();
      if (!drained) co_return std::unexpected(drained.error());
    }
    co_return co_await inner_->shutdown();
  }

  std::string describe() const override { return fmt::format("tls over {}", inner_->describe()); }

 private:
  std::string error_text(int ssl_error) {
    if (ssl_error == SSL_ERROR_SSL) {
      std::string text = take_errors("tls protocol error");
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) text += fmt::format(" (certificate: {})", X509_verify_cert_error_string(verify));
      return text;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE || ssl_error == SSL_ERROR_WANT_X509_LOOKUP) {
      return "tls session needs an operation this stream does not support";
    }
    return take_errors(fmt::format("tls error {}", ssl_error));
  }

  core::IoResult<std::size_t> fail(core::IoError error) {
    failed_ = error;
    return std::unexpected(std::move(error));
  }

  // Reads once from the inner stream into OpenSSL; returns the bytes read
  // (0 at the end of the stream).
  asio::awaitable<core::IoResult<std::size_t>> fill() {
    auto n = co_await inner_->read(in_buffer_);
    if (!n || *n == 0) co_return n;
    // A memory BIO grows as needed, so the write takes everything.
    if (BIO_write(in_, in_buffer_.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
      co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::Other, "tls input buffer full"));
    }
    co_return n;
  }

  // Writes OpenSSL's pending ciphertext to the inner stream.
  asio::awaitable<core::IoResult<void>> drain() {
    while (BIO_ctrl_pending(out_) > 0) {
      if (draining_) co_return core::IoResult<void>{};  // the active drainer takes the rest
      if (failed_) co_return std::unexpected(*failed_);
      int n = BIO_read(out_, out_buffer_.data(), static_cast<int>(out_buffer_.size()));
      if (n <= 0) break;
      draining_ = true;
      auto written = co_await core::write_all(*inner_, std::span(out_buffer_).first(static_cast<std::size_t>(n)));
      draining_ = false;
      if (!written) {
        failed_ = written.error();
        co_return std::unexpected(written.error());
      }
    }
    co_return core::IoResult<void>{};
  }

  std::shared_ptr<ClientConfig::Impl> config_;  // keeps the verifier the SSL_CTX points at alive
  Owned<SSL> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  core::BoxedReadWrite inner_;
  std::array<std::byte, kChunk> in_buffer_{};
  std::array<std::byte, kChunk> out_buffer_{};
  bool draining_ = false;
  bool peer_closed_ = false;
  std::optional<core::IoError> failed_;
};

}  // namespace

asio::awaitable<core::IoResult<core::BoxedReadWrite>> handshake(ClientConfig config, std::string server_name,
                                                    core::BoxedReadWrite stream) {
  auto impl = config.impl();
  Owned<SSL> ssl(SSL_new(impl->ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::Other, take_errors("cannot create TLS session")));
  }
  // An empty memory BIO means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  // Fails only for a name too long for the extension; "Device" never is.
  (void)SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());

  auto tls = std::make_unique<TlsStream>(impl, std::move(ssl), in, out, std::move(stream));
  auto done = co_await tls->handshake();
  if (!done) co_return std::unexpected(done.error());  // drops the stream, closing the socket
  co_return core::BoxedReadWrite(std::move(tls));
}

}  // namespace corvex::sni
