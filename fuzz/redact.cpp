// Redaction: any bytes in, a text out that carries none of what must stay
// on this machine, quickly.
//
// Every input is cleaned by a redactor set up for a made-up user, and the
// output is checked for: the home folder and the application data folder
// (any case, either separator), the login name as a whole word, a PEM
// opening line, a standalone run of 40 hexadecimal digits and an e-mail
// address. The checks are written here by hand, apart from the rules they
// check. Under libFuzzer, a clean that takes more than 100 ms of processor
// time (see kSlowest) aborts, whatever the input's size (some inputs are also cleaned
// repeated to beyond the 64 KiB input cap; -max_len above it helps too);
// replaying the seeds as a test checks only the properties, since a test
// must not depend on the machine's speed.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane_app/diagnostics/redact.hpp"

namespace {

using morvane_app::diagnostics::redact::Redactor;

constexpr std::string_view kHome = "/home/fuzzuser";
constexpr std::string_view kAppData = "/home/fuzzuser/.local/share/tovrelanda";
constexpr std::string_view kUser = "fuzzuser";
// 100 ms is the bound for the program as shipped. The fuzzing build runs
// this code unoptimised under the sanitisers, ten to twenty times slower,
// so there the bound only guards against a rule that is slow by its nature
// (a rescan that grows with the square of the text); the benchmark replays
// the corpus optimised against the real bound.
#if defined(__OPTIMIZE__)
constexpr auto kSlowest = std::chrono::milliseconds(100);
#else
constexpr auto kSlowest = std::chrono::milliseconds(1'000);
#endif
constexpr std::size_t kBeyondCap = morvane_app::diagnostics::redact::kInputCap + 4096;

[[noreturn]] void fail(const char* what, std::string_view out) {
  std::fprintf(stderr, "redaction let through %s in: %.*s\n", what, static_cast<int>(std::min<std::size_t>(out.size(), 400)),
               out.data());
  std::abort();
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII lower case, backslashes as slashes: the forms the folder rules fold.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c == '\\' ? '/' : lower(c);
  return out;
}

void check_folders(std::string_view out) {
  const std::string f = folded(out);
  if (f.find(kHome) != std::string::npos) fail("the home folder", out);
  if (f.find(kAppData) != std::string::npos) fail("the application data folder", out);
}

// The login name with no word character beside it. Non-ASCII neighbours are
// left alone: whether they are word characters is the rules' own question.
void check_user(std::string_view out) {
  const std::string f = folded(out);
  for (std::size_t at = f.find(kUser); at != std::string::npos; at = f.find(kUser, at + 1)) {
    const std::size_t end = at + kUser.size();
    const auto free = [](unsigned char c) { return c < 0x80 && !ascii_alnum(static_cast<char>(c)) && c != '_'; };
    const bool free_before = at == 0 || free(static_cast<unsigned char>(f[at - 1]));
    const bool free_after = end == f.size() || free(static_cast<unsigned char>(f[end]));
    if (free_before && free_after) fail("the login name", out);
  }
}

// "-----BEGIN " (any case), one or more of A-Z, 0-9 and space, "-----".
void check_pem(std::string_view out) {
  const std::string f = folded(out);
  for (std::size_t at = f.find("-----begin "); at != std::string::npos; at = f.find("-----begin ", at + 1)) {
    std::size_t i = at + 11;
    const std::size_t start = i;
    while (i < f.size() && (ascii_alnum(f[i]) || f[i] == ' ')) ++i;
    // '-' is outside the class, so the run ends exactly where "-----" must be.
    if (i > start && f.compare(i, 5, "-----") == 0) fail("a PEM opening line", out);
  }
}

// A run of 40 or more hexadecimal digits with no ASCII letter or digit
// beside it.
void check_hex(std::string_view out) {
  for (std::size_t i = 0; i < out.size();) {
    if (!hex(out[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && hex(out[j])) ++j;
    const bool free_before = i == 0 || !ascii_alnum(out[i - 1]);
    const bool free_after = j == out.size() || !ascii_alnum(out[j]);
    if (j - i >= 40 && free_before && free_after) fail("a standalone 40-digit hexadecimal run", out);
    i = j;
  }
}

// local@domain.tld with the usual character sets: a local character right
// before '@', then labels of letters, digits and '-' joined by '.', the last
// one beginning with two letters.
void check_email(std::string_view out) {
  const auto local = [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; };
  const auto label = [](char c) { return ascii_alnum(c) || c == '-'; };
  for (std::size_t at = out.find('@'); at != std::string_view::npos; at = out.find('@', at + 1)) {
    if (at == 0 || !local(out[at - 1])) continue;
    std::size_t i = at + 1;
    std::size_t labels = 0;
    while (true) {
      const std::size_t start = i;
      while (i < out.size() && label(out[i])) ++i;
      if (i == start) break;
      // A label after the first that starts with two letters ends an address.
      if (labels > 0 && i - start >= 2 && letter(out[start]) && letter(out[start + 1])) {
        fail("an e-mail address", out);
      }
      // Only its leading letters may matter ("ab1" still starts with "ab").
      ++labels;
      if (i < out.size() && out[i] == '.') {
        ++i;
      } else {
        break;
      }
    }
  }
}

void check(std::string_view out) {
  if (out == "<withheld>") return;
  check_folders(out);
  check_user(out);
  check_pem(out);
  check_hex(out);
  check_email(out);
}

const Redactor& redactor() {
  static const Redactor r(kHome, kUser, kAppData);
  return r;
}
const std::vector<std::string> kNames = {"Fuzz's iPhone", "Ann"};

// Set by libFuzzer's start-up hook, which the seed replay does not call.
bool timed = false;

// The processor time of this thread: what cleaning costs, without the time
// the thread waited for a processor on a busy machine.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  timed = true;
  // The patterns compile on first use; that is start-up, not cleaning.
  (void)redactor().clean("warm up /home/x 1.2.3.4", kNames, 100);
  return 0;
}

namespace {

// Cleans `text`, checks the output and (under libFuzzer) the processor time.
void clean_and_check(std::string_view text) {
  const auto clean = [&text] {
    const auto start = thread_cpu_time();
    std::string out = redactor().clean(text, kNames, 1u << 20);
    return std::pair(std::move(out), thread_cpu_time() - start);
  };
  auto [out, took] = clean();
  // The sanitisers' allocator now and then maps and clears memory inside a
  // call; a slow rule is slow every time, so only the fastest of three
  // counts.
  for (int again = 0; timed && took > kSlowest && again < 2; ++again) took = std::min(took, clean().second);
  if (timed && took > kSlowest) {
    std::fprintf(stderr, "cleaning %zu bytes took %lld ms\n", text.size(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::abort();
  }
  check(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  clean_and_check(text);
  // Mutations rarely grow an input past the input cap, so one input in
  // sixteen (by its first byte) is also cleaned repeated to beyond it: the
  // cap, the cut at white space and linear time on every shape the fuzzer
  // finds.
  if (size > 0 && data[0] % 16 == 0) {
    std::string big;
    while (big.size() <= kBeyondCap) big += text;
    clean_and_check(big);
  }
  return 0;
}
