// Lines an agent program, one of its plugins or a compromised model can write,
// each of which once cost a reader more than the line itself (the end of the
// turn, with the next line never read). The readers' tests send each one
// between two good lines and expect both good lines through, so a new reader
// or a new fault joins by adding a row here. Lines over the caps are made by
// the fake agents (testing/fake_agents), not kept as bytes.
#pragma once

#include <string>
#include <vector>

namespace korvel::agent::test {

struct HostileLine {
  const char* name;
  std::string bytes;  // without the "\n"
  bool bad_utf8;      // skipped by the line readers themselves
};

inline std::vector<HostileLine> hostile_lines() {
  using namespace std::string_literals;
  return {
      {"one invalid byte", "{\"method\":\"\xff\"}", true},
      {"a lone continuation byte", "{\"method\":\"a\x80z\"}", true},
      {"an overlong encoding of '/'", "{\"method\":\"\xc0\xaf\"}", true},
      {"an encoded surrogate", "{\"method\":\"\xed\xa0\x80\"}", true},
      {"a four-byte character cut short", "{\"method\":\"\xf0\x9f\x98\"}", true},
      {"a character cut at the end of the line", "{\"method\":\"x\"}\xe2\x82", true},
      {"a raw NUL inside a text", "{\"method\":\"a\0b\"}"s, false},
      {"nesting past the limit", std::string(200, '[') + std::string(200, ']'), false},
      {"text after the value", "{\"method\":\"a\"} {\"method\":\"b\"}", false},
      {"not JSON", "\x1b[31mnot json", false},
  };
}

}  // namespace korvel::agent::test
