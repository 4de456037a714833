// Standard base64 (RFC 4648 alphabet, "=" padding), as plist <data> elements
// and PEM bodies carry it. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace platform {

namespace detail {

inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 for a byte outside it.
inline constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}();

}  // namespace detail

// With padding, without line breaks.
[[nodiscard]] inline std::string base64_encode(ByteSpan bytes) {
  constexpr auto& abc = detail::kBase64Alphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto v = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
             std::to_integer<unsigned>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  auto rest = bytes.size() - i;
  if (rest == 1) {
    auto v = std::to_integer<unsigned>(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    auto v = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: ASCII white space is skipped anywhere; padding is optional
// but, when present, only completes the last group. Empty on any other
// character, data after padding, or a dangling single character.
[[nodiscard]] inline std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;  // sextets in `acc`
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '=') {
      // Padding only completes a group of 2 or 3 characters.
      if (have < 2 && padding == 0) return std::nullopt;
      ++padding;
      if (have + padding > 4) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const int v = detail::kBase64Values[static_cast<unsigned char>(c)];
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

// Canonical decoding, for texts whose every byte is covered by a signature or
// a key: no white space, "=" padding required to complete the last group, and
// the unused low bits of the last character must be zero, so each byte string
// has exactly one accepted text. Empty on anything else.
[[nodiscard]] inline std::optional<Bytes> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Only the last one or two characters may be padding.
      if (i + 2 < text.size()) return std::nullopt;
      if (i + 2 == text.size() && text[i + 1] != '=') return std::nullopt;
      continue;
    }
    if (detail::kBase64Values[static_cast<unsigned char>(c)] < 0) return std::nullopt;
  }
  auto out = base64_decode(text);
  if (!out || text.empty()) return out;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const auto last = static_cast<unsigned>(detail::kBase64Values[static_cast<unsigned char>(text[text.size() - 1 - padding])]);
  // One padding character leaves 2 unused bits in the last sextet; two leave 4.
  const unsigned unused_mask = padding == 2 ? 0x0f : padding == 1 ? 0x03 : 0;
  if ((last & unused_mask) != 0) return std::nullopt;
  return out;
}

}  // namespace platform
