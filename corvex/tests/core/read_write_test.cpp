/*
 * Checks that read_exact and write_all keep going when a stream transfers less than asked, and
 * that they fail when it transfers nothing. An in-memory stream caps each transfer and the total
 * it accepts, and each test drives it through a coroutine run to completion.
 */
#include "corvex/core/read_write.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/bytes/bytes.hpp"

namespace corvex {
namespace {

// A stream that hands out its input in small pieces and accepts writes in
// pieces, to exercise the loops of read_exact and write_all.
class ChoppyStream final : public core::ReadWrite {
 public:
  ChoppyStream(platform::Bytes input, std::size_t piece, std::size_t write_budget)
      : input_(std::move(input)), piece_(piece), budget_(write_budget) {}

  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    // Yields 0 once the input is used up, which read_exact takes as the end of the stream.
    auto n = std::min({buffer.size(), piece_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    // The budget shrinks with each write; at zero the stream accepts nothing more but reports no
    // error.
    auto n = std::min({buffer.size(), piece_, budget_});
    budget_ -= n;
    written_.insert(written_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<core::IoResult<void>> flush() override { co_return core::IoResult<void>{}; }
  asio::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  std::string describe() const override { return "choppy"; }

  platform::Bytes written_;

 private:
  platform::Bytes input_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  std::size_t budget_;
};

// run() returns when the coroutine has finished, so get() does not block; it rethrows anything the
// coroutine threw.
template <typename F>
auto run(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

TEST(ReadWriteTest, ReadExactGathersPiecesAndReportsEarlyEof) {
  // Five bytes arrive as 2, 2 and 1. The next call wants three but gets "fg" and then 0.
  ChoppyStream s(platform::to_bytes("abcdefg"), 2, 0);
  std::array<std::byte, 5> five{};
  auto r = run([&]() -> asio::awaitable<core::IoResult<void>> { co_return co_await core::read_exact(s, five); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(platform::as_chars(five), "abcde");
  std::array<std::byte, 3> three{};
  r = run([&]() -> asio::awaitable<core::IoResult<void>> { co_return co_await core::read_exact(s, three); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::IoError::Kind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "early eof");
}

TEST(ReadWriteTest, WriteAllRepeatsPartialWritesAndFailsOnZero) {
  // Ten bytes go out as 3, 3, 3 and 1.
  ChoppyStream s({}, 3, 100);
  auto r = run(
      [&]() -> asio::awaitable<core::IoResult<void>> { co_return co_await core::write_all(s, platform::as_bytes("0123456789")); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(platform::as_chars(s.written_), "0123456789");

  // Accepts 3 bytes, then 1, then 0, which must end the loop with WriteZero instead of repeating
  // forever.
  ChoppyStream full({}, 3, 4);
  r = run([&]() -> asio::awaitable<core::IoResult<void>> {
    co_return co_await core::write_all(full, platform::as_bytes("0123456789"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::IoError::Kind::WriteZero);
}

}  // namespace
}  // namespace corvex
