/*
 * Runs the UTF-8 helpers over literal byte strings and compares exact results, edge by edge:
 * sequence ends, range limits, budgets that fall inside a character, and bytes that form none. The
 * table-driven tests loop over a local array and stream util::quoted of the input, so a failure
 * prints raw bytes as readable escapes. A literal is split in two where the character after a \x
 * escape would otherwise be read as another hex digit. The tests share nothing but one constant
 * and can run in any order.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvel::util {
namespace text_test {

using namespace std::string_literals;

// Spelled as bytes, so the expected values do not depend on append_utf8 being right.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextTest, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    // std::string rather than const char*, because one input holds a NUL that a C string would end
    // at.
    std::string in;
    std::string out;
  };
  // How many replacements a case expects depends on which second bytes the lead byte allows. E0
  // must be followed by A0..BF, so in E0 80 80 the E0 stands alone and each 80 is a further error:
  // three in all. F0 9F 98 is a correct start that merely ends early, so it gives one.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a" + kFffd + "b"},
      // A truncated sequence is one unit, however many bytes it had.
      {"\xF0\x9F\x98", kFffd},
      {"\xE2\x82"
       "A",
       kFffd + "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", kFffd + "\xF0\x9F\x98\x80"},
      // Bytes that can never start a sequence, overlong forms, surrogates and
      // values past U+10FFFF are replaced byte by byte.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF5\xFF", kFffd + kFffd},
      // The classic mixed example: a F1 80 80 E1 80 C2 b 80 c 80 BF d.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      // Edges of the valid ranges stay.
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"nul\0inside"s, "nul\0inside"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << util::quoted(c.in);
    // The table serves twice: text is valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << util::quoted(c.in);
  }
}

TEST(TextTest, ValidPrefixStopsAtFirstBadSequence) {
  EXPECT_EQ(valid_utf8_prefix("ab\xC3"), 2u);
  // C3 A9 is two bytes and FF stops the scan; the valid pair after it is not counted.
  EXPECT_EQ(valid_utf8_prefix("\xC3\xA9\xFF\xC3\xA9"), 2u);
  EXPECT_EQ(valid_utf8_prefix("\xE2\x82\xAC"), 3u);
}

TEST(TextTest, EncodeDecodeRoundTripAtRangeEdges) {
  // Both sides of each change in encoded length (7F/80, 7FF/800, FFFF/10000), the two neighbours
  // of the surrogate gap (D7FF/E000) and the last code point.
  for (char32_t c : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                     0x10000u, 0x10FFFFu}) {
    // A new string each round, since append_utf8 adds to what is already there.
    std::string s;
    append_utf8(s, c);
    DecodedChar d = decode_utf8_at(s, 0);
    // The cast prints a number; C++20 deletes the narrow stream operator for char32_t.
    EXPECT_TRUE(d.valid) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  // A position equal to the size is the end of input, the one case with length 0.
  EXPECT_EQ(decode_utf8_at("abc", 3).length, 0u);
}

TEST(TextTest, CutAtCharBoundary) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";
  // The budget counts bytes. Two euro signs take 6, so a budget of 5 keeps only the first 3. In a
  // F0 9F 98 b the broken sequence fills offsets 1 to 3 and is not divided: 3 bytes leave just the
  // a, 4 take it whole.
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {euro + euro, 5, euro},
      {euro, 2, ""},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      // Invalid bytes are units of their own and may be cut between.
      {"\xFF\xFF"
       "ab",
       1, "\xFF"},
      {"a\xF0\x9F\x98"
       "b",
       3, "a"},
      {"a\xF0\x9F\x98"
       "b",
       4, "a\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.budget), c.expected)
        << util::quoted(c.text) << " budget " << c.budget;
    // The in-place form gets its own copy and must agree with the view-returning one.
    std::string s = c.text;
    truncate_at_char_boundary(s, c.budget);
    EXPECT_EQ(s, c.expected);
  }
}

TEST(TextTest, FirstCharsCountsCharactersAndIllFormedSubparts) {
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string text;
    // Counted in characters, not bytes: a euro sign and an x are 2 here but take 4 bytes.
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {euro + "x" + euro, 2, euro + "x"},
      // A truncated sequence is one character; a lone byte after it another.
      {"\xF0\x9F\x98" "ab", 1, "\xF0\x9F\x98"},
      {"\xFF\xFE" "a", 2, "\xFF\xFE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.max), c.expected) << util::quoted(c.text) << " max " << c.max;
  }
}

TEST(TextTest, WhiteSpaceIsTheFullUnicodeSet) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Largely direct neighbours of the accepted ranges, such as 08 and 0E around 09..0D, or 2027 and
  // 202A around 2028..2029, so a limit that is off by one shows up.
  const char32_t no[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   'a',    0x84,   0x86,
                         0x180E, 0x200B, 0x200C, 0x2060, 0x2027, 0x202A, 0xFEFF, 0x3001};
  for (char32_t c : yes) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : no) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextTest, ControlCharacters) {
  for (char32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu}) EXPECT_TRUE(is_control(c));
  // U+2028 separates lines but is not in category Cc, so it does not count as a control character.
  for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0x2028u}) EXPECT_FALSE(is_control(c));
}

TEST(TextTest, Trim) {
  struct Case {
    std::string text, both, start, end;
  };
  const std::string ideo = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";      // U+00A0
  const std::string nel = "\xC2\x85";       // U+0085
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B, not white space
  // Only the ends are trimmed: the blank between a and b stays, while one-byte and multi-byte
  // white space is removed from the same run.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  hi  ", "hi", "hi  ", "  hi"},
      {ideo + " a b" + nbsp + "\t" + nel, "a b", "a b" + nbsp + "\t" + nel, ideo + " a b"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      // A lone byte 0x85 is not U+0085, and a cut-off U+3000 is not white space.
      {"x \x85", "x \x85", "x \x85", "x \x85"},
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      {"\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x"},
      {"line\r\n", "line", "line\r\n", "line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.both) << util::quoted(c.text);
    EXPECT_EQ(trim_start(c.text), c.start) << util::quoted(c.text);
    EXPECT_EQ(trim_end(c.text), c.end) << util::quoted(c.text);
  }
}

TEST(TextTest, SplitWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space(" \n "), V{});
  EXPECT_EQ(split_white_space("ls"), V{"ls"});
  // E2 80 83 is U+2003, so it separates pieces like a blank. The outer parentheses keep the commas
  // of the braced list from splitting the macro's arguments.
  EXPECT_EQ(split_white_space(" ls  -la\xE2\x80\x83/tmp\n"), (V{"ls", "-la", "/tmp"}));
  // An invalid byte is not white space and stays in its piece.
  EXPECT_EQ(split_white_space("a\xFF b"), (V{"a\xFF", "b"}));
}

TEST(TextTest, AsciiLowerTouchesOnlyAsciiCapitals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Content-Length", "content-length"},
      {"HTTPS://Example.COM/Path", "https://example.com/path"},
      // Bytes above 0x7F (here U+00C9 and a stray continuation byte) and the
      // characters next to A and Z stay as they are.
      {"\xC3\x89T\xC3\x89 @[`{", "\xC3\x89t\xC3\x89 @[`{"},
      {"\x80Z", "\x80z"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(ascii_lower(text), lower) << util::quoted(text);
}

TEST(TextTest, AsciiIequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' (40) and '`' (60) differ only in bit 20 hex, as do the last bytes of U+00C9 and U+00E9 (89
  // and A9). Folding by setting that bit without checking for a letter would call both pairs
  // equal.
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"X-API-KEY", "x-api-key", true},
      {"Cookie", "Cookies", false},
      // '@' and '`' sit next to the letters; U+00C9 and U+00E9 differ outside ASCII.
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"a\x80", "A\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << util::quoted(c.a) << " vs " << util::quoted(c.b);
  }
}

TEST(TextTest, QuotedForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(C:\data\runtime\korvel.sock)", R"("C:\\data\\runtime\\korvel.sock")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"a\tb\r\nc\0d"s, R"("a\tb\r\nc\0d")"},
      {"\x1b[0m\x01\x7f", R"("\u{1b}[0m\u{1}\u{7f}")"},
      {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")"},
      // Printable non-ASCII stays as it is, white space beyond ASCII included.
      {"h\xC3\xA9 \xE2\x82\xAC\xC2\xA0\xF0\x9F\x98\x80",
       "\"h\xC3\xA9 \xE2\x82\xAC\xC2\xA0\xF0\x9F\x98\x80\""},
      {"bad\xFF", R"("bad\xFF")"},
      {"\xF0\x9F\x98", R"("\xF0\x9F\x98")"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.text), c.expected);
}

TEST(TextTest, QuotedList) {
  const std::vector<std::string> args = {"worktree", "add", "--detach", "--", "/a b/\"c\""};
  EXPECT_EQ(quoted_list(args), R"(["worktree", "add", "--detach", "--", "/a b/\"c\""])");
  // The empty braces make an empty span, which still yields the brackets.
  EXPECT_EQ(quoted_list({}), "[]");
}

}  // namespace text_test
}  // namespace korvel::util
