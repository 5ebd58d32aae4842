// A check of two texts that may be whole files (an executable, a log): on a
// mismatch it says how long each is and shows a short excerpt of each from
// where they first differ, never either text whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvel::testing {

// At most `limit` bytes of `text` from `at`, with bytes outside printable
// ASCII as \xNN, so a binary shows as a short line.
inline std::string excerpt_at(std::string_view text, std::size_t at, std::size_t limit = 64) {
  std::string out;
  const std::size_t end = std::min(text.size(), at + limit);
  for (std::size_t i = std::min(at, text.size()); i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (end < text.size()) out += "…";
  return out;
}

inline ::testing::AssertionResult same_text(std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(a - actual.begin());
  (void)e;
  return ::testing::AssertionFailure()
         << "the texts differ from byte " << at << " on (actual " << actual.size()
         << " bytes, expected " << expected.size() << " bytes)\n  actual:   \""
         << excerpt_at(actual, at) << "\"\n  expected: \"" << excerpt_at(expected, at) << "\"";
}

}  // namespace korvel::testing
