// A read-only view of one value of a parsed document, TOML (toml++) or JSON
// (nlohmann::json), so that one set of record readers serves both forms and
// both give the same messages. Neither library's headers are needed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::config::detail {

enum class ValueKind {
  Null,  // JSON only
  Boolean,
  Integer,
  Float,
  String,
  Array,
  Table,     // TOML table or JSON object
  DateTime,  // TOML only: date, time or date-time
};

class DocValue {
 public:
  struct Entry;

  // `node` is a `const toml::node*` or a `const nlohmann::json*`; it must outlive
  // the view and every view made from it.
  static DocValue from_toml(const void* node) { return DocValue(Source::Toml, node); }
  static DocValue from_json(const void* value) { return DocValue(Source::Json, value); }

  ValueKind kind() const;
  bool is_null() const { return kind() == ValueKind::Null; }

  // Only valid for the matching kind.
  bool as_bool() const;
  std::string_view as_string() const;
  bool integer_is_negative() const;
  std::uint64_t integer_unsigned() const;  // when not negative
  std::int64_t integer_signed() const;     // when negative

  std::vector<DocValue> elements() const;  // Array
  // Table entries in document order: for TOML the order of the keys in the text
  // (toml++ itself iterates sorted), for JSON the object's own (byte-sorted) order.
  std::vector<Entry> entries() const;

  // The value as error messages describe it: "boolean `true`", "integer `5`",
  // "floating point `2.0`", "string \"x\"", "sequence", "map", "null", ...
  std::string describe() const;

  // " at line L column C" for TOML values with a known position, else "".
  std::string position_suffix() const;

  // The same value, reported without a position (the document root, whose
  // "position" would only be the start of the text).
  DocValue without_position() const {
    DocValue copy = *this;
    copy.positioned_ = false;
    return copy;
  }

 private:
  enum class Source { Toml, Json };
  DocValue(Source source, const void* node) : source_(source), node_(node) {}

  Source source_;
  const void* node_;
  bool positioned_ = true;
};

struct DocValue::Entry {
  std::string_view key;
  DocValue value;
};

}  // namespace korvel::config::detail
