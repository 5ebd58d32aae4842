/*
 * Damages a text by a few random edits, each drawn from one generator that lives as long as the
 * object. mutate copies its input and hands the copy to edit one to four times, so later edits
 * work on already damaged text. Because the draws share one sequence, adding, removing or
 * reordering a draw changes the cases that follow for a given seed.
 */
#include "testing/support/mutator.h"

#include <utility>

namespace korvel::testing {

Mutator::Mutator(std::uint64_t seed, std::vector<std::string> tokens)
    : rng_(seed), tokens_(std::move(tokens)) {}

// Plain modulo over mt19937_64's raw output: unlike the standard
// distributions, it gives the same cases with every standard library.
std::size_t Mutator::below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

std::string Mutator::mutate(std::string_view text) {
  std::string s(text);
  const std::size_t edits = 1 + below(4);
  for (std::size_t i = 0; i < edits; ++i) edit(s);
  return s;
}

void Mutator::edit(std::string& s) {
  // The token is drawn even when the chosen edit does not use it. There must be at least one
  // token, since below cannot take 0.
  const std::string& token = tokens_[below(tokens_.size())];
  if (s.empty()) {
    s = token;
    return;
  }
  const std::size_t at = below(s.size());
  switch (below(6)) {
    case 0:
      s[at] = static_cast<char>(static_cast<unsigned char>(s[at]) ^ (1u << below(8)));
      return;
    case 1:
      s[at] = token.empty() ? '\0' : token[below(token.size())];
      return;
    case 2:
      s.erase(at, 1 + below(8));
      return;
    case 3:
      // substr stops at the end of the text, so fewer bytes are repeated near the end.
      s.insert(at, s.substr(at, 1 + below(16)));
      return;
    case 4:
      s.insert(at, token);
      return;
    default: {
      // In "port = 80\n" with at 0, the separator is at 5, the value starts at 7 and ends at 9, so
      // the token nan gives "port = nan\n". Without a separator from at onwards, the token is
      // inserted instead.
      const std::size_t sep = s.find_first_of("=:", at);
      if (sep == std::string::npos) {
        s.insert(at, token);
        return;
      }
      std::size_t start = sep + 1;
      while (start < s.size() && s[start] == ' ') ++start;
      std::size_t end = s.find_first_of("\n,}]", start);
      if (end == std::string::npos) end = s.size();
      s.replace(start, end - start, token);
      return;
    }
  }
}

// The NUL token is built by count, because a string made from the literal "\0" would be empty.
std::vector<std::string> reader_stress_tokens() {
  return {"inf",
          "-inf",
          "+inf",
          "nan",
          "-nan",
          "+nan",
          "NaN",
          "Infinity",
          "1e400",
          "-1e400",
          "4.9e-324",
          "-0.0",
          "0",
          "-1",
          "9223372036854775807",
          "-9223372036854775808",
          "18446744073709551616",
          "0x7fffffffffffffff",
          "1_000",
          "true",
          "null",
          "\"\"",
          "\"x\"",
          "'x'",
          "\"\"\"a\nb\"\"\"",
          "\"\\ud800\"",
          "\"\\u0000\"",
          "[]",
          "[1, \"a\", 2.5]",
          "{}",
          "{ a = 1 }",
          "{\"a\":1}",
          "1979-05-27T07:32:00Z",
          "1979-05-27",
          "07:32:00",
          "[[runner]]\n",
          "[daemon]\n",
          "\n",
          "=",
          "\\",
          std::string(1, '\0'),
          "\xff\xfe",
          "\xc3\x28",
          std::string(200, '[')};
}

}  // namespace korvel::testing
