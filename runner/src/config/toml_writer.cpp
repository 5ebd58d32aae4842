/*
 * Turns configuration values into TOML text by appending to one string. A string value is scanned
 * first for the characters that limit how it can be quoted, and the result picks a form, so text
 * goes out unchanged unless no quoting style can hold it. The writer keeps no record of tables:
 * lines land in call order, and a key belongs to the header written last before it. Names, keys
 * and raw values are copied as given, so they must already be valid TOML.
 */
#include "config/toml_writer.h"

#include <fmt/format.h>

namespace korvel::config {
namespace {

// Below U+0020 except tab and line feed, or DEL.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

struct TextTraits {
  bool double_quote = false;
  bool single_quote = false;
  bool backslash = false;
  bool control = false;
  bool line_feed = false;
  bool triple_double = false;  // a run of three or more '"'
  bool triple_single = false;  // a run of three or more '\''
};

TextTraits scan(std::string_view text) {
  TextTraits t;
  int run_double = 0;
  int run_single = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Any other character ends the run: two quotes, a letter and a quote count 1, 2, 0, 1 and
    // never reach three.
    run_double = c == '"' ? run_double + 1 : 0;
    run_single = c == '\'' ? run_single + 1 : 0;
    if (run_double >= 3) t.triple_double = true;
    if (run_single >= 3) t.triple_single = true;
    if (c == '"') t.double_quote = true;
    if (c == '\'') t.single_quote = true;
    if (c == '\\') t.backslash = true;
    if (c == '\n') t.line_feed = true;
    if (is_control(c)) t.control = true;
  }
  return t;
}

// Escapes nothing, so the caller must have ruled out text that would close the quotes early or
// need an escape.
void append_quoted(std::string& out, std::string_view quote, std::string_view text,
                   bool line_feed) {
  out += quote;
  if (line_feed) out += '\n';  // a newline right after the opening quotes is not content
  out += text;
  out += quote;
}

void append_escaped(std::string& out, std::string_view text, bool multi_line) {
  out += multi_line ? "\"\"\"\n" : "\"";
  int run_double = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '"') run_double = 0;
    switch (c) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        continue;
      case '"':
        if (!multi_line) {
          out += "\\\"";
          continue;
        }
        // In the multi-line form a quote only needs escaping as the third of a run.
        if (++run_double == 3) {
          // Restarting the count keeps three bare quotes from ever meeting: of four in a row, the
          // third is escaped and the fourth counts as 1.
          out += "\\\"";
          run_double = 0;
        } else {
          out += '"';
        }
        continue;
      default:
        break;
    }
    if (is_control(c)) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  out += multi_line ? "\"\"\"" : "\"";
}

}  // namespace

void append_toml_string(std::string& out, std::string_view text) {
  const TextTraits t = scan(text);
  if (!t.double_quote && !t.backslash && !t.control && !t.line_feed) {
    append_quoted(out, "\"", text, false);
  } else if (!t.single_quote && !t.control && !t.line_feed) {
    // Literal strings have no escapes, so a backslash stands for itself, but a single quote would
    // end them.
    append_quoted(out, "'", text, false);
  } else if (!t.control && !t.backslash && !t.triple_double) {
    // One or two double quotes may touch the closing three, so a text ending in a quote needs no
    // escape.
    append_quoted(out, "\"\"\"", text, t.line_feed);
  } else if (!t.control && !t.triple_single) {
    append_quoted(out, "'''", text, t.line_feed);
  } else {
    // Left for a control character, or for three single quotes together with a backslash or three
    // double quotes.
    append_escaped(out, text, t.line_feed);
  }
}

std::string toml_string(std::string_view text) {
  std::string out;
  append_toml_string(out, text);
  return out;
}

// The line before has ended, so the leading line feed makes the empty line; a header written first
// gets one too.
void TomlDocWriter::table_header(std::string_view name) {
  out_ += "\n[";
  out_ += name;
  out_ += "]\n";
}

void TomlDocWriter::array_table_header(std::string_view name) {
  out_ += "\n[[";
  out_ += name;
  out_ += "]]\n";
}

void TomlDocWriter::key(std::string_view key) {
  out_ += key;
  out_ += " = ";
}

void TomlDocWriter::string(std::string_view k, std::string_view value) {
  key(k);
  append_toml_string(out_, value);
  out_ += '\n';
}

void TomlDocWriter::integer(std::string_view k, std::uint64_t value) {
  key(k);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TomlDocWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true\n" : "false\n";
}

void TomlDocWriter::string_list(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  if (values.empty()) {
    out_ += "[]\n";
    return;
  }
  if (values.size() == 1) {
    out_ += '[';
    append_toml_string(out_, values.front());
    out_ += "]\n";
    return;
  }
  out_ += "[\n";
  for (const auto& v : values) {
    out_ += "    ";
    append_toml_string(out_, v);
    // TOML allows a comma after the last element, so the last line needs no special case.
    out_ += ",\n";
  }
  out_ += "]\n";
}

void TomlDocWriter::raw(std::string_view k, std::string_view value) {
  key(k);
  out_ += value;
  out_ += '\n';
}

}  // namespace korvel::config
