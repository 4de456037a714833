#include "corvex/pem.hpp"

#include <array>

namespace corvex::pem {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kTable = make_table();

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

}  // namespace

std::string base64_encode(platform::ByteSpan bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto v = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
             std::to_integer<unsigned>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  auto rest = bytes.size() - i;
  if (rest == 1) {
    auto v = std::to_integer<unsigned>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    auto v = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<platform::Bytes> base64_decode(std::string_view text) {
  platform::Bytes out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;  // sextets in `acc`
  int padding = 0;
  for (char c : text) {
    if (is_ascii_space(c)) continue;
    if (c == '=') {
      // Padding only completes a quantum of 2 or 3 characters.
      if (have < 2 && padding == 0) return std::nullopt;
      ++padding;
      if (have + padding > 4) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::byte>((acc >> 16) & 0xff));
      out.push_back(static_cast<std::byte>((acc >> 8) & 0xff));
      out.push_back(static_cast<std::byte>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return std::nullopt;
  } else if (have == 1) {
    return std::nullopt;
  }
  if (have == 2) {
    out.push_back(static_cast<std::byte>((acc >> 4) & 0xff));
  } else if (have == 3) {
    out.push_back(static_cast<std::byte>((acc >> 10) & 0xff));
    out.push_back(static_cast<std::byte>((acc >> 2) & 0xff));
  }
  return out;
}

std::expected<std::optional<Section>, std::string> find_first(
    platform::ByteSpan bytes, const std::function<bool(std::string_view label)>& wanted) {
  std::string_view text = platform::as_chars(bytes);
  std::size_t pos = 0;
  while (true) {
    auto begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::optional<Section>{};
    auto label_start = begin + kBegin.size();
    auto label_end = text.find(kDashes, label_start);
    auto line_end = text.find('\n', label_start);
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end)) {
      return std::unexpected(std::string("malformed section begin marker"));
    }
    std::string label(text.substr(label_start, label_end - label_start));
    std::string end_marker = "-----END " + label + "-----";
    auto body_start = label_end + kDashes.size();
    auto end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      return std::unexpected(std::string("missing section end marker"));
    }
    auto body = text.substr(body_start, end - body_start);
    pos = end + end_marker.size();
    auto der = base64_decode(body);
    if (!der) return std::unexpected(std::string("section body is not valid base64"));
    if (wanted(label)) return std::optional<Section>(Section{std::move(label), std::move(*der)});
  }
}

}  // namespace corvex::pem
