#include "config/doc_value.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "util/text.h"

namespace korvel::config::detail {
namespace {

const toml::node& tnode(const void* p) { return *static_cast<const toml::node*>(p); }
const nlohmann::json& jvalue(const void* p) { return *static_cast<const nlohmann::json*>(p); }

std::string describe_float(double value) {
  std::string text = fmt::format("{}", value);
  // Whole floats keep a decimal point so "2.0" does not read like an integer.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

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
    case nlohmann::json::value_t::number_unsigned:
      return ValueKind::Integer;
    case nlohmann::json::value_t::number_float:
      return ValueKind::Float;
    default:
      return ValueKind::Null;  // null, and the never-parsed binary/discarded
  }
}

bool DocValue::as_bool() const {
  if (source_ == Source::Toml) return tnode(node_).as_boolean()->get();
  return jvalue(node_).get<bool>();
}

std::string_view DocValue::as_string() const {
  if (source_ == Source::Toml) return tnode(node_).as_string()->get();
  return jvalue(node_).get_ref<const std::string&>();
}

bool DocValue::integer_is_negative() const {
  if (source_ == Source::Toml) return tnode(node_).as_integer()->get() < 0;
  const auto& j = jvalue(node_);
  return !j.is_number_unsigned() && j.get<std::int64_t>() < 0;
}

std::uint64_t DocValue::integer_unsigned() const {
  if (source_ == Source::Toml) {
    return static_cast<std::uint64_t>(tnode(node_).as_integer()->get());
  }
  const auto& j = jvalue(node_);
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
  switch (kind()) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Boolean:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case ValueKind::Integer:
      if (integer_is_negative()) return fmt::format("integer `{}`", integer_signed());
      return fmt::format("integer `{}`", integer_unsigned());
    case ValueKind::Float:
      if (source_ == Source::Toml) return describe_float(tnode(node_).as_floating_point()->get());
      return describe_float(jvalue(node_).get<double>());
    case ValueKind::String:
      return "string " + util::quoted(as_string());
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Table:
      return "map";
    case ValueKind::DateTime: {
      std::ostringstream text;
      tnode(node_).visit([&text](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
          text << v;
        }
      });
      return fmt::format("datetime `{}`", text.str());
    }
  }
  return "value";
}

std::string DocValue::position_suffix() const {
  if (source_ != Source::Toml || !positioned_) return {};
  const toml::source_position pos = tnode(node_).source().begin;
  if (pos.line == 0) return {};
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

}  // namespace korvel::config::detail
