#include "config/toml_writer.h"

#include <gtest/gtest.h>

#include "config/toml_library.h"

namespace korvel::config {
namespace toml_writer_test {

struct FormCase {
  std::string text;
  std::string expected;
};

TEST(TomlString, PicksTheFirstFormThatFitsAndReadsBack) {
  const FormCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"it's", R"("it's")"},
      {"tab\there", "\"tab\there\""},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      // Backslashes or a double quote rule out the basic form: literal quotes.
      {R"(C:\Users\dev\repo)", R"('C:\Users\dev\repo')"},
      {R"(say "hi")", R"('say "hi"')"},
      // A single and a double quote: multi-line basic, still on one line.
      {R"(it's "x")", R"("""it's "x"""")"},
      // A single quote and a backslash: multi-line literal, on one line.
      {R"(echo 'a' \ b)", R"('''echo 'a' \ b''')"},
      // A line feed: the multi-line text starts on the line after the quotes.
      {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
      {"\nleading", "\"\"\"\n\nleading\"\"\""},
      {"back\\slash\nnext", "'''\nback\\slash\nnext'''"},
      {"x'\"\"\"\n", "'''\nx'\"\"\"\n'''"},
      // Control characters force the escaped form.
      {"a\rb", R"("a\rb")"},
      {"a\x01z\x7f", R"("a\u0001z\u007F")"},
      {"a\tb\x01", R"("a\tb\u0001")"},
      {"'''\"\"\"", R"("'''\"\"\"")"},
      {"\x08\x0c\"\\", R"("\b\f\"\\")"},
      // Escaped and multi-line: line feeds stay, a quote is escaped as the third of a run.
      {"a\r\nb", "\"\"\"\na\\r\nb\"\"\""},
      {"\x01\n\"\"\"\"", "\"\"\"\n\\u0001\n\"\"\\\"\"\"\"\""},
  };
  for (const auto& c : cases) {
    const std::string written = toml_string(c.text);
    EXPECT_EQ(written, c.expected) << c.text;
    toml::table doc;
    ASSERT_NO_THROW(doc = toml::parse("v = " + written)) << written;
    EXPECT_EQ(doc["v"].value_or(std::string("<not a string>")), c.text) << written;
  }
}

TEST(TomlDocWriter, LaysOutHeadersKeysAndLists) {
  TomlDocWriter w;
  w.integer("version", 2);
  w.string_list("none", {});
  w.table_header("daemon");
  w.boolean("flag", true);
  w.string_list("one", {"a"});
  w.array_table_header("runner");
  w.string_list("two", {"a", "b c"});
  EXPECT_EQ(w.take(),
            "version = 2\n"
            "none = []\n"
            "\n[daemon]\n"
            "flag = true\n"
            "one = [\"a\"]\n"
            "\n[[runner]]\n"
            "two = [\n"
            "    \"a\",\n"
            "    \"b c\",\n"
            "]\n");
}

}  // namespace toml_writer_test
}  // namespace korvel::config
