/*
 * Answers questions about one parsed value by casting an untyped pointer back to its toml++ or
 * nlohmann::json type, as `source_` directs. A reader asks kind() first and then calls the
 * accessor that fits. elements() and entries() hand out child views that point into the same
 * document, so the document must outlive them and not be changed meanwhile. describe() and
 * position_suffix() supply the parts of an error message.
 */
#include "config/doc_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "config/toml_library.h"
#include "util/json/messages.h"

namespace korvel::config::detail {
namespace {

// The cast back from void* adjusts nothing, so the pointer must have been a `const toml::node*`
// when it was stored; a pointer to a derived type such as toml::table has to be converted to that
// base first.
const toml::node& tnode(const void* p) { return *static_cast<const toml::node*>(p); }
const nlohmann::json& jvalue(const void* p) { return *static_cast<const nlohmann::json*>(p); }

}  // namespace

ValueKind DocValue::kind() const {
  if (source_ == Source::Toml) {
    switch (tnode(node_).type()) {
      case toml::node_type::table:
        return ValueKind::Table;
      case toml::node_type::array:
        return ValueKind::Array;
      case toml::node_type::string:
        return ValueKind::String;
      case toml::node_type::integer:
        return ValueKind::Integer;
      case toml::node_type::floating_point:
        return ValueKind::Float;
      case toml::node_type::boolean:
        return ValueKind::Boolean;
      // For a value in a parsed document this leaves TOML's date, time and date-time, which the
      // readers treat as one kind.
      default:
        return ValueKind::DateTime;
    }
  }
  const auto& j = jvalue(node_);
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return ValueKind::Table;
    case nlohmann::json::value_t::array:
      return ValueKind::Array;
    case nlohmann::json::value_t::string:
      return ValueKind::String;
    case nlohmann::json::value_t::boolean:
      return ValueKind::Boolean;
    case nlohmann::json::value_t::number_integer:
    // nlohmann::json parses non-negative integers as unsigned and negative ones as signed; both
    // are one kind here.
    case nlohmann::json::value_t::number_unsigned:
      return ValueKind::Integer;
    case nlohmann::json::value_t::number_float:
      return ValueKind::Float;
    default:
      return ValueKind::Null;  // null, and the never-parsed binary/discarded
  }
}

bool DocValue::as_bool() const {
  // as_boolean() returns a null pointer for a node of another type, so kind() must have said
  // Boolean before this is called. The other TOML accessors rest on the same rule.
  if (source_ == Source::Toml) return tnode(node_).as_boolean()->get();
  return jvalue(node_).get<bool>();
}

std::string_view DocValue::as_string() const {
  if (source_ == Source::Toml) return tnode(node_).as_string()->get();
  // get_ref gives the string stored in the document; a copy from get would be destroyed on return
  // and leave the view dangling.
  return jvalue(node_).get_ref<const std::string&>();
}

bool DocValue::integer_is_negative() const {
  if (source_ == Source::Toml) return tnode(node_).as_integer()->get() < 0;
  const auto& j = jvalue(node_);
  // The unsigned test comes first because a stored value such as 9223372036854775808 does not fit
  // in int64_t and would turn negative in the conversion.
  return !j.is_number_unsigned() && j.get<std::int64_t>() < 0;
}

std::uint64_t DocValue::integer_unsigned() const {
  if (source_ == Source::Toml) {
    return static_cast<std::uint64_t>(tnode(node_).as_integer()->get());
  }
  const auto& j = jvalue(node_);
  // Read as unsigned directly, which keeps the whole range up to 18446744073709551615.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  return static_cast<std::uint64_t>(j.get<std::int64_t>());
}

std::int64_t DocValue::integer_signed() const {
  if (source_ == Source::Toml) return tnode(node_).as_integer()->get();
  return jvalue(node_).get<std::int64_t>();
}

std::vector<DocValue> DocValue::elements() const {
  std::vector<DocValue> out;
  if (source_ == Source::Toml) {
    const auto& arr = *tnode(node_).as_array();
    out.reserve(arr.size());
    for (const toml::node& el : arr) out.push_back(from_toml(&el));
    return out;
  }
  const auto& j = jvalue(node_);
  out.reserve(j.size());
  for (const auto& el : j) out.push_back(from_json(&el));
  return out;
}

std::vector<DocValue::Entry> DocValue::entries() const {
  std::vector<Entry> out;
  if (source_ == Source::Json) {
    const auto& j = jvalue(node_);
    out.reserve(j.size());
    // An iterator is used because a range-based loop over a JSON object yields the values without
    // their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
      out.push_back({it.key(), from_json(&it.value())});
    }
    return out;
  }
  const auto& table = *tnode(node_).as_table();
  struct Positioned {
    toml::source_position pos;
    Entry entry;
  };
  std::vector<Positioned> positioned;
  positioned.reserve(table.size());
  for (const auto& [key, value] : table) {
    positioned.push_back({key.source().begin, {key.str(), from_toml(&value)}});
  }
  // toml++ keeps tables sorted by key; the readers' first-error-wins rules need the
  // order in which the keys stand in the file.
  std::stable_sort(positioned.begin(), positioned.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pos.line, a.pos.column) < std::tie(b.pos.line, b.pos.column);
  });
  out.reserve(positioned.size());
  for (auto& p : positioned) out.push_back(p.entry);
  return out;
}

std::string DocValue::describe() const {
  using json::Unexpected;
  Unexpected found;
  // Declared outside the switch so that the date-time text is still alive when `found` is
  // formatted at the end.
  std::string scratch;
  switch (kind()) {
    case ValueKind::Null:
      found = Unexpected::unit();
      break;
    case ValueKind::Boolean:
      found = Unexpected::boolean(as_bool());
      break;
    case ValueKind::Integer:
      // The sign picks the accessor, so a large unsigned JSON value is described as it stands and
      // not wrapped to a negative one.
      found = integer_is_negative() ? Unexpected::signed_int(integer_signed())
                                    : Unexpected::unsigned_int(integer_unsigned());
      break;
    case ValueKind::Float:
      found = Unexpected::floating(source_ == Source::Toml ? tnode(node_).as_floating_point()->get()
                                                           : jvalue(node_).get<double>());
      break;
    case ValueKind::String:
      found = Unexpected::str(as_string());
      break;
    case ValueKind::Array:
      found = Unexpected::seq();
      break;
    case ValueKind::Table:
      found = Unexpected::map();
      break;
    case ValueKind::DateTime: {
      // Only TOML has these; JSON's messages have no word for them.
      std::ostringstream text;
      // visit passes the node as its concrete type. The streaming is compiled only for the three
      // date and time types, and yields text such as 2024-05-01T10:00:00Z.
      tnode(node_).visit([&text](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
          text << v;
        }
      });
      scratch = fmt::format("datetime `{}`", text.str());
      found = Unexpected::other(scratch);
      break;
    }
  }
  return json::describe(found, json::FoundStyle::kNull);
}

std::string DocValue::position_suffix() const {
  if (source_ != Source::Toml || !positioned_) return {};
  const toml::source_position pos = tnode(node_).source().begin;
  if (pos.line == 0) return {};
  // Begins with a space so that it can be appended to a message as it is.
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

}  // namespace korvel::config::detail
