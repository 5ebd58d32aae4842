/*
 * Runs the three converters over tables of inputs and expected outputs, then gives base64_decode a
 * list of texts it must refuse. Each assertion streams its input, so a failure names the text that
 * broke.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::util {
namespace encoding_test {

using namespace std::string_literals;

TEST(EncodingTest, PercentDecodingTakesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  };
  // The s suffix keeps the zero byte of "\0x", where a plain literal would end as a std::string.
  // In "%%41" the first "%" is copied alone, and the scan then still finds %41, "A".
  const Case cases[] = {
      {"", ""},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%00x", "\0x"s},
      // A "%" that does not start an escape stays, also at the very end.
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      // "+" is not a space here: that is the form encoding's rule.
      {"a+b", "a+b"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(EncodingTest, BrowserUrlTextEncodesWhatTheGrammarLeavesOut) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"korvel://auth/callback?code=a b&state=x", "korvel://auth/callback?code=a%20b&state=x"},
      {"  https://example.com/\t\n \x01", "https://example.com/"},
      {"https://example.com/p\nq", "https://example.com/pq"},
      {"https://example.com/\xC3\xA9?q=\"<x>\"", "https://example.com/%C3%A9?q=%22%3Cx%3E%22"},
      {"https://example.com/{a}|b\\c^`", "https://example.com/%7Ba%7D%7Cb%5Cc%5E%60"},
      // What the grammar has is kept, escapes included.
      {"https://u@[::1]:8/a%20b?x=1&y=%2F#f", "https://u@[::1]:8/a%20b?x=1&y=%2F#f"},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_url_text(c.in), c.out) << c.in;
}

TEST(EncodingTest, Base64DecodesTheStandardPaddedForm) {
  struct Case {
    std::string in, out;
  };
  // The last row covers "/" (63), "+" (62) and high bytes: "AP/+" packs 0, 15, 63 and 62 into 00
  // ff fe.
  const Case cases[] = {
      {"", ""},           {"Zg==", "f"},        {"Zm8=", "fo"},
      {"Zm9v", "foo"},    {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"},
      {"AP/+gAo=", "\x00\xff\xfe\x80\n"s},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
}

TEST(EncodingTest, Base64RefusesWhatIsNotExactlyThatForm) {
  // "Zm9" fails on its length alone. "Zg==Zg==" passes that test but fails on a letter: its first
  // group is not the last, so "=" is no padding there.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n",
                           " Zm9v", "Zm9-", "Zm9_", "Zm9v!AAA"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace encoding_test
}  // namespace korvel::util
