// Seeded random damage to well-formed documents, for tests that feed readers
// text they were never meant to accept.
//
// Each case applies one to four edits: a bit flip, a byte replaced, a range
// deleted or repeated, a token inserted, or a value (what follows `=` or `:`
// up to the end of the line or the next `,` `}` `]`) replaced by a token. The
// last edit keeps documents well-formed often enough to reach the type checks
// behind the syntax, where a wrong kind of value used to crash. The sequence of
// cases depends only on the seed, so a failure names a reproducible case.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> tokens);

  std::string mutate(std::string_view text);

 private:
  std::size_t below(std::size_t n);  // uniform in [0, n); n > 0
  void edit(std::string& s);

  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
};

// Tokens that stress TOML and JSON readers: special floats, huge and negative
// numbers, every kind of value, quotes, brackets, escapes, NUL and stray bytes.
std::vector<std::string> reader_stress_tokens();

}  // namespace korvel::testing
