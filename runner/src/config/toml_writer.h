// The fixed TOML layout that config.toml and credentials.toml are written in.
//
// Every line is `key = value` or a table header; exactly one empty line stands
// before each header; lists of two or more strings span one line per element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::config {

// Appends `text` as a TOML string in the first form that fits: basic "…",
// literal '…', multi-line basic, multi-line literal, then basic with escapes
// (multi-line when the text holds a line feed).
void append_toml_string(std::string& out, std::string_view text);
std::string toml_string(std::string_view text);

class TomlDocWriter {
 public:
  // "[name]" / "[[name]]", each preceded by one empty line.
  void table_header(std::string_view name);
  void array_table_header(std::string_view name);

  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::uint64_t value);
  void boolean(std::string_view key, bool value);
  // `[]`, `["one"]`, or one indented element per line, each followed by a comma.
  void string_list(std::string_view key, const std::vector<std::string>& values);
  // A value already in TOML form, e.g. "[]".
  void raw(std::string_view key, std::string_view value);

  std::string take() { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  void key(std::string_view key);

  std::string out_;
};

}  // namespace korvel::config
