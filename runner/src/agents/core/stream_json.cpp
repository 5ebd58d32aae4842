#include "agents/core/stream_json.h"

#include <fmt/format.h>

#include <limits>

#include "util/json/dom.h"
#include "util/time.h"

namespace korvel::agent {

bool StreamJsonTurn::admit_frame() {
  if (finished) return false;
  if (frames_mapped != std::numeric_limits<std::uint64_t>::max()) ++frames_mapped;
  return true;
}

namespace stream_json {
namespace {

std::string found_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Error type_error(std::string_view name, const nlohmann::json& found, std::string_view expected) {
  return Error(
      fmt::format("invalid type: {}, expected {} (field `{}`)", found_text(found), expected, name));
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Result<nlohmann::json> parse_line(std::string_view trimmed) { return json::parse_tree(trimmed); }

std::optional<std::string_view> frame_type(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const nlohmann::json* t = member(value, "type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string_view(t->get_ref<const std::string&>());
}

Status required_text(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Err(fmt::format("missing field `{}`", name));
  if (!v->is_string()) return Err(type_error(name, *v, "a string"));
  out = v->get<std::string>();
  return ok_status();
}

Status required_value(const nlohmann::json& obj, std::string_view name, nlohmann::json& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Err(fmt::format("missing field `{}`", name));
  out = *v;
  return ok_status();
}

Status optional_text(const nlohmann::json& obj, std::string_view name,
                     std::optional<std::string>& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return ok_status();
  if (!v->is_string()) return Err(type_error(name, *v, "a string"));
  out = v->get<std::string>();
  return ok_status();
}

Status optional_bool(const nlohmann::json& obj, std::string_view name, std::optional<bool>& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return ok_status();
  if (!v->is_boolean()) return Err(type_error(name, *v, "a boolean"));
  out = v->get<bool>();
  return ok_status();
}

Status optional_number(const nlohmann::json& obj, std::string_view name,
                       std::optional<double>& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return ok_status();
  if (!v->is_number()) return Err(type_error(name, *v, "f64"));
  out = v->get<double>();
  return ok_status();
}

Status optional_u64(const nlohmann::json& obj, std::string_view name,
                    std::optional<std::uint64_t>& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return ok_status();
  // The reader keeps the text's kind: only a plain non-negative integer is
  // number_unsigned.
  if (!v->is_number_unsigned()) return Err(type_error(name, *v, "u64"));
  out = v->get<std::uint64_t>();
  return ok_status();
}

std::optional<nlohmann::json> optional_value(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

nlohmann::json other_members(const nlohmann::json& obj,
                             std::initializer_list<std::string_view> listed) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool skip = false;
    for (std::string_view name : listed) skip = skip || it.key() == name;
    if (!skip) out[it.key()] = it.value();
  }
  return out;
}

bool is_error_subtype(std::string_view subtype) { return subtype.starts_with("error"); }

std::string made_up_session_id(std::string_view prefix, const util::Uuid& run_id) {
  return std::string(prefix) + run_id.to_string();
}

std::optional<std::string> init_model(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  const nlohmann::json* m = member(extra, "model");
  if (m == nullptr || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::string ended_at_now() {
  return util::format_rfc3339(util::system_clock().now(), util::UtcSuffix::kPlusZero);
}

}  // namespace stream_json
}  // namespace korvel::agent
