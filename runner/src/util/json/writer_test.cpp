/*
 * Compares the writer's output with exact text, from single strings and doubles up to records,
 * nlohmann trees, UUIDs, timestamps and raw values. Several tests read the output back or decode
 * their input first, so they also depend on the decoder side.
 */
#include "util/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/raw_value.h"
#include "util/json/util_types.h"

namespace korvel::json {
namespace writer_test {

TEST(WriterTest, StringsEscapeOnlyWhatMust) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last rows count replacements: a cut-off four-byte character gives one U+FFFD, while the
  // overlong C0 AF gives two and the encoded surrogate ED A0 80 gives three, one per byte. The
  // explicit length 4 keeps the leading NUL in the control character row.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// DEL and C1 controls are escaped for a terminal; the value read back is the
// one written, and other text (a two-byte character after C2, é) is untouched.
TEST(WriterTest, TerminalSafeJsonEscapesDelAndC1) {
  // C2 9F is the last character to be escaped and C2 A0 the first after it that must stay raw, so
  // both ends of the range are held.
  const nlohmann::json value = {{"a",
                                 "x\x7f"
                                 "y\xC2\x80\xC2\x9B"
                                 "31m\xC2\x9F\xC2\xA0\xC3\xA9"},
                                {"b", {1, "\xC2\x85"}}};
  const std::string text = terminal_safe_json(dump(value));
  EXPECT_EQ(text,
            "{\"a\":\"x\\u007fy\\u0080\\u009b31m\\u009f\xC2\xA0\xC3\xA9\",\"b\":[1,\"\\u0085\"]}");
  auto back = parse_tree(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, value);
}

TEST(WriterTest, NumbersInShortestForm) {
  struct Case {
    double v;
    std::string out;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {0.1, "0.1"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.out);
  }
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(to_json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(to_json(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
}

struct Summary {
  std::string run_id;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::vector<std::uint32_t> counts;
  bool done = false;
};
// Must stay in the namespace of Summary, since to_json finds it by argument-dependent lookup.
void write_json(Writer& w, const Summary& s) {
  w.begin_object();
  w.member("run_id", s.run_id);
  // member writes an absent title as null, while member_if on the next line drops an absent note
  // altogether.
  w.member("title", s.title);
  w.member_if("note", s.note);
  w.member("counts", s.counts);
  w.member("done", s.done);
  w.end_object();
}

TEST(WriterTest, RecordsKeepTheirMemberOrder) {
  Summary s{"z", std::nullopt, std::nullopt, {1, 2}, true};
  EXPECT_EQ(to_json(s), R"({"run_id":"z","title":null,"counts":[1,2],"done":true})");
  EXPECT_EQ(to_json(s, Style::kPretty),
            "{\n  \"run_id\": \"z\",\n  \"title\": null,\n  \"counts\": [\n    1,\n    2\n  ],\n"
            "  \"done\": true\n}");
  // An empty vector must print as [] on one line even in pretty style.
  Summary empty;
  EXPECT_EQ(to_json(empty, Style::kPretty),
            "{\n  \"run_id\": \"\",\n  \"title\": null,\n  \"counts\": [],\n  \"done\": false\n}");
  EXPECT_EQ(to_json(std::vector<Summary>{}, Style::kPretty), "[]");
}

TEST(WriterTest, TreesWriteKeysInByteOrder) {
  nlohmann::json j;
  j["b"] = 1;
  // Sorted by bytes, Z (5A) comes before z (7A), and é, which starts with C3, comes last.
  j["a"] = {{"\xC3\xA9", true}, {"Z", nullptr}, {"z", -2}};
  j["c"] = nlohmann::json::array({1.5, "x\xFFy", nlohmann::json::object()});
  EXPECT_EQ(dump(j),
            "{\"a\":{\"Z\":null,\"z\":-2,\"\xC3\xA9\":true},\"b\":1,"
            "\"c\":[1.5,\"x\xEF\xBF\xBDy\",{}]}");
  EXPECT_EQ(dump(nlohmann::json::object(), Style::kPretty), "{}");
  EXPECT_EQ(dump(nlohmann::json{{"a", 1}}, Style::kPretty), "{\n  \"a\": 1\n}");
  // What the writer produces reads back to the same tree.
  auto back = parse_tree(dump(j));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Just "a" is compared, because the invalid byte in "c" was written as U+FFFD and so does not
  // read back as the same string.
  EXPECT_EQ((*back)["a"], j["a"]);
}

TEST(WriterTest, SharedTypesRoundTrip) {
  auto id = util::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(to_json(*id), R"("67e55044-10b1-426f-9247-bb680e5fe0c8")");
  auto t = decode<util::Timestamp>(R"("2024-05-01T12:00:00.5+02:00")");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(to_json(*t), R"("2024-05-01T10:00:00.500Z")");
  std::string out;
  Writer w(out);
  write_timestamp_plus_zero(w, *t);
  EXPECT_EQ(out, R"("2024-05-01T10:00:00.500+00:00")");
  auto bad = decode<util::Timestamp>(R"("2024-05-01T12:00:00")");
  ASSERT_FALSE(bad.ok());
  // The text lacks an offset. It has 19 characters and two quotes, so the error falls on the
  // closing quote at column 21.
  EXPECT_NE(bad.error().message().find(" at line 1 column 21"), std::string::npos);
  auto not_string = decode<util::Timestamp>("5");
  ASSERT_FALSE(not_string.ok());
  EXPECT_EQ(not_string.error().message(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
            "line 1 column 1");
}

TEST(WriterTest, RawValuesAreWrittenAsGiven) {
  // The spaces around the value are dropped, but those inside it and the order b, a must survive.
  auto raw = decode<RawValue>(R"( {"b":1,  "a":[2]} )");
  ASSERT_TRUE(raw.ok());
  std::string out;
  Writer w(out);
  w.begin_array();
  w.raw(raw->text);
  // The comma before null shows that raw() counts as an element of the array.
  w.null();
  w.end_array();
  EXPECT_EQ(out, R"([{"b":1,  "a":[2]},null])");
}

}  // namespace writer_test
}  // namespace korvel::json
