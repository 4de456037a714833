// An in-memory `ReadWrite` for protocol tests: each read hands out the next
// scripted chunk (then end of stream), writes are collected, and every
// operation is noted in order ("R", "W", "F") so a test can see when the
// client read, wrote and flushed.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "corvex/core/read_write.hpp"
#include "hex.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::testing {

struct ScriptLog {
  platform::Bytes written;
  std::string ops;
};

class ScriptedStream final : public core::ReadWrite {
 public:
  ScriptedStream(std::deque<platform::Bytes> incoming, std::shared_ptr<ScriptLog> log)
      : incoming_(std::move(incoming)), log_(std::move(log)) {}

  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    log_->ops += 'R';
    if (incoming_.empty()) co_return std::size_t{0};
    auto& chunk = incoming_.front();
    std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) incoming_.pop_front();
    co_return n;
  }
  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    log_->ops += 'W';
    log_->written.insert(log_->written.end(), buffer.begin(), buffer.end());
    co_return buffer.size();
  }
  asio::awaitable<core::IoResult<void>> flush() override {
    log_->ops += 'F';
    co_return core::IoResult<void>{};
  }
  asio::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  std::string describe() const override { return "scripted"; }

 private:
  std::deque<platform::Bytes> incoming_;
  std::shared_ptr<ScriptLog> log_;
};

using tov_test::hex;

inline std::string to_hex(platform::ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[std::to_integer<int>(b) >> 4];
    out += digits[std::to_integer<int>(b) & 15];
  }
  return out;
}

}  // namespace corvex::testing
