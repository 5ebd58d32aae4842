/*
 * Pins down what the JSON reader accepts, refuses and reports. Text goes down two routes:
 * parse_tree builds a tree and evaluates what it reads, while Reader::skip_value only checks form.
 * The helpers parse_error and skip_error fold the outcome of each route into one string, so a
 * table row can hold it. Other tests drive a Reader by hand, with a peek before the read of a
 * string or number and finish, where it is called, as the last step. The closing tests cover
 * damaged input, repeated members and the bound on tree size.
 */
#include "util/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json/dom.h"

namespace korvel::json {
namespace reader_test {

std::string parse_error(std::string_view text) {
  auto r = parse_tree(text);
  return r.ok() ? "ok" : r.error().message();
}

// Finish runs only after a successful skip, so the first fault found is the one returned. Without
// it "[1] 2" would count as "ok", since the skip ends at the bracket.
std::string skip_error(std::string_view text) {
  Reader reader(text);
  Status s = reader.skip_value();
  if (s.ok()) s = reader.finish();
  return s.ok() ? "ok" : s.error().message();
}

struct SyntaxCase {
  std::string text;
  std::string message;  // with its position
};

// The column counts the bytes taken on the line when the fault is noticed: in "[1 2]" the 2 is
// byte 4. Where the text runs out it is the length of the line, as 3 for "nul".
TEST(ReaderTest, SyntaxFaultsNameTheirPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n[2]", "trailing characters at line 2 column 1"},
      {"{\n\"a\":tru}", "expected ident at line 2 column 8"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

// A reader of another program's messages takes each lone surrogate escape as
// U+FFFD, reads a pair as its one character, and goes on with what follows;
// skipping checks the same way. The strict reader refuses them (above).
TEST(ReaderTest, LoneSurrogatesReadAsTheReplacementCharacterWhenAsked) {
  const std::string r = "\xEF\xBF\xBD";
  // What follows a lone half must not be swallowed with it. With two high halves and a low one,
  // the first becomes U+FFFD and the second still pairs with the low half. A low half before a
  // high one is no pair, so that row gives two replacements.
  const struct {
    std::string text;
    std::string read;
  } cases[] = {
      {R"("\ud83d")", r},
      {R"("a\ud83db")", "a" + r + "b"},
      {R"("\udc00")", r},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\n")", r + "\n"},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    reader.replace_lone_surrogates(true);
    std::string scratch;
    ASSERT_EQ(reader.peek_kind(), Peek::kString);
    auto read = reader.read_string(scratch);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(std::string(*read), c.read);
    EXPECT_TRUE(reader.finish().ok());
    Reader skipping(c.text);
    // The setting belongs to one Reader, so the second one needs it as well.
    skipping.replace_lone_surrogates(true);
    EXPECT_TRUE(skipping.skip_value().ok());
    // The row with nothing but a proper pair is valid for the strict reader too, so it is left out
    // of this check.
    if (c.read.find(r) != std::string::npos) {
      EXPECT_NE(parse_error(c.text), "ok") << "the strict reader took it";
    }
  }
  // The escape must still be one: a broken one is refused all the same.
  Reader broken(R"("\ud83d\u12G4")");
  broken.replace_lone_surrogates(true);
  std::string scratch;
  (void)broken.peek_kind();
  EXPECT_FALSE(broken.read_string(scratch).ok());
}

// Several inputs also stand in the strict table above and differ only in the answer. "[1,]" is a
// trailing comma there and a missing value here, both at column 4; a lone "-" is an end of input
// there and an invalid number here.
TEST(ReaderTest, SkippedValuesFollowTheSkipRules) {
  // Skipping checks form only: numbers are not evaluated, and a comma before a
  // closing bracket is reported as the value or key that should follow it.
  const SyntaxCase cases[] = {
      {"1e400", "ok"},
      {"{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"}", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skip_error(c.text), c.message);
  }
}

// Gives balanced brackets: nested(2) is "[[]]". The level must not be negative, since the cast to
// an unsigned size would make it a huge length.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The limit falls on the opening bracket: 127 levels pass, and the 128th bracket is refused at its
// own column.
TEST(ReaderTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Skipping is not limited, and walks without recursion.
  EXPECT_EQ(skip_error(nested(100000)), "ok");
  // Column 100000 shows that the skip went through the whole text before it missed a closing
  // bracket.
  EXPECT_EQ(skip_error(std::string(100000, '[')),
            "EOF while parsing a list at line 1 column 100000");
}

struct NumberCase {
  std::string text;
  Number::Kind kind;
  double value;  // compared as the kind's value
};

// A whole number without a sign is unsigned up to 2^64 - 1, a negative one is signed down to
// -2^63, and one step past either end falls to a double. A fraction or exponent makes a double
// even of a whole value, and so does "-0", whose sign an integer could not hold. A value too small
// for a double becomes 0, whereas one too large is refused.
TEST(ReaderTest, NumbersKeepTheirKind) {
  const NumberCase cases[] = {
      {"0", Number::Kind::kUnsigned, 0},
      {"18446744073709551615", Number::Kind::kUnsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::kFloat, 18446744073709551616.0},
      {"-1", Number::Kind::kSigned, -1},
      {"-9223372036854775808", Number::Kind::kSigned, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::kFloat, -9223372036854775809.0},
      {"-0", Number::Kind::kFloat, -0.0},
      {"1e2", Number::Kind::kFloat, 100},
      {"30.0", Number::Kind::kFloat, 30},
      {"0.1", Number::Kind::kFloat, 0.1},
      {"1e-400", Number::Kind::kFloat, 0},
      {"2.2250738585072014e-308", Number::Kind::kFloat, 2.2250738585072014e-308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    ASSERT_TRUE(reader.peek());
    auto n = reader.read_number();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->kind, c.kind);
    switch (n->kind) {
      case Number::Kind::kUnsigned:
        // As doubles, 18446744073709551615 and the number after it are both 2^64, so only the
        // check of the kind above tells those rows apart.
        EXPECT_EQ(static_cast<double>(n->u), c.value);
        break;
      case Number::Kind::kSigned:
        EXPECT_EQ(static_cast<double>(n->i), c.value);
        break;
      case Number::Kind::kFloat:
        EXPECT_EQ(n->f, c.value);
        // -0.0 equals 0.0 in the comparison above, so a lost sign shows only in the sign bit.
        EXPECT_EQ(std::signbit(n->f), std::signbit(c.value));
        break;
    }
  }
}

TEST(ReaderTest, StringsAreUnescaped) {
  struct Case {
    std::string text;
    std::string value;
  };
  // The row for the zero escape builds its expected NUL by length, because a plain literal would
  // end at the NUL and compare as empty.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    ASSERT_TRUE(reader.peek());
    std::string scratch;
    auto s = reader.read_string(scratch);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, c.value);
  }
}

TEST(ReaderTest, PositionsCountBytesOfTheLine) {
  EXPECT_EQ(position_at("", 0), (Position{1, 0}));
  EXPECT_EQ(position_at("abc", 2), (Position{1, 2}));
  EXPECT_EQ(position_at("ab\ncd", 3), (Position{2, 0}));
  EXPECT_EQ(position_at("ab\ncd", 5), (Position{2, 2}));
  EXPECT_EQ(position_at("a\n\nb", 4), (Position{3, 1}));
  EXPECT_EQ(position_at("ab", 10), (Position{1, 2}));
}

TEST(ReaderTest, CaptureReturnsTheValueText) {
  // The spaces around the value are left out of the capture, those inside it are kept, and the
  // last one is left for finish to pass over.
  Reader reader("  {\"a\": [1, 2]} ");
  auto text = reader.capture_value();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"a\": [1, 2]}");
  EXPECT_TRUE(reader.finish().ok());
}

// A document with every kind of token, escapes and multi-byte characters.
constexpr std::string_view kSample =
    R"({"daemon":{"cloud_url":"https://k.example/a?b=1","connected":true,"uptime_secs":12345,"update":null},
"runners":[{"runner_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"caf\u00e9 \"x\"","n":-12.5e-3,
"tags":["\ud83d\ude00","\t","é"],"empty":{},"list":[]}],"pools":[1,2.0,-3]})";

// Works because the sample is one object whose closing brace is its last byte, so each shorter
// prefix, the empty one included, lacks at least that brace.
TEST(ReaderTest, EveryTruncationOfADocumentFails) {
  // If the sample itself were refused, the failing cuts below would prove nothing.
  ASSERT_EQ(parse_error(kSample), "ok");
  ASSERT_EQ(skip_error(kSample), "ok");
  for (std::size_t n = 0; n < kSample.size(); ++n) {
    std::string_view cut = kSample.substr(0, n);
    std::string a = parse_error(cut);
    std::string b = skip_error(cut);
    // A cut right after a complete number inside the document is still
    // incomplete: the document as a whole never is.
    EXPECT_NE(a, "ok") << "prefix " << n;
    EXPECT_NE(b, "ok") << "prefix " << n;
    EXPECT_NE(a.find(" at line "), std::string::npos) << a;
  }
}

TEST(ReaderTest, CorruptedDocumentsNeverCrash) {
  // Replace each byte by bytes that often break parsers; any outcome but a
  // crash (or a sanitizer report) is acceptable, and a failure is placed.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '\xff', '\x80', '-'};
  std::size_t failures = 0;
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    for (char r : replacements) {
      std::string text(kSample);
      text[i] = r;
      auto a = parse_tree(text);
      std::string b = skip_error(text);
      if (!a.ok()) {
        ++failures;
        EXPECT_NE(a.error().message().find(" at line "), std::string::npos);
      }
      (void)b;
    }
  }
  // Keeps the loop from passing without testing anything: of the twelve tries at each byte, more
  // than one on average must be refused.
  EXPECT_GT(failures, kSample.size());
}

TEST(ReaderTest, TreeKeepsTheLastOfRepeatedMembers) {
  auto tree = parse_tree(R"({"b":1,"a":2,"a":{"x":3}})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->dump(), R"({"a":{"x":3},"b":1})");
  EXPECT_TRUE((*tree)["b"].is_number_unsigned());
  // The kind is settled for each element by its own text: 1.0 stays a float, and 2 is unsigned
  // although -1 in the same array is signed.
  auto negative = parse_tree("[-1, 1.0, 2]");
  ASSERT_TRUE(negative.ok());
  EXPECT_TRUE((*negative)[0].is_number_integer());
  EXPECT_TRUE((*negative)[1].is_number_float());
  EXPECT_TRUE((*negative)[2].is_number_unsigned());
}

TEST(ReaderTest, TreeRefusesMoreValuesThanItsBound) {
  // "[{},{},…]": each element costs the tree far more than its three bytes.
  auto elements = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  // The outer array is a value too, so this many elements make one more than the bound allows.
  auto over = parse_tree(elements(DecodeOptions::kDefaultMaxTreeValues));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), "JSON value holds more than 1048576 values");
  // A smaller bound, and one hit inside a nested member.
  DecodeOptions small;
  // Member names are not counted. With a bound of 4, the object around [1,2] just fits as an
  // object, an array and two numbers, while the nested one after it comes to 6.
  small.max_tree_values = 4;
  EXPECT_TRUE(parse_tree(elements(3), small).ok());  // the array itself counts
  EXPECT_FALSE(parse_tree(elements(4), small).ok());
  EXPECT_TRUE(parse_tree(R"({"a":[1,2]})", small).ok());
  EXPECT_FALSE(parse_tree(R"({"a":[1,{"b":[2]}]})", small).ok());
  // The text is still read to its end: a syntax fault after the bound wins.
  auto bad = parse_tree(R"([1,2,3,4,5,6 x])", small);
  ASSERT_FALSE(bad.ok());
  // The bound's own message has no position, so a line number shows that the syntax fault at x was
  // the one returned.
  EXPECT_NE(bad.error().full().find("line 1"), std::string::npos) << bad.error().full();
}

}  // namespace reader_test
}  // namespace korvel::json
