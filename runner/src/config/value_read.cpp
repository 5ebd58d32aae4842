/*
 * Turns single document values into C++ values, or into errors that say what was found, what was
 * expected and where. The typed readers check the value's kind before calling the matching
 * accessor, so a wrong kind comes back as an error and is not converted. The error builders at the
 * top supply the wording, and the optional and list readers are built on the plain ones, passing
 * their errors on unchanged.
 */
#include "config/value_read.h"

#include <fmt/format.h>

#include <limits>
#include <span>

#include "util/json/messages.h"
#include "util/path_text.h"

namespace korvel::config::detail {

// An absent field has no position of its own, so the message carries that of the table that should
// have held it.
Error missing_field(std::string_view field, const DocValue& table) {
  return Error(fmt::format("missing field `{}`{}", field, table.position_suffix()));
}

Error invalid_type(const DocValue& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}{}", value.describe(), expected,
                           value.position_suffix()));
}

Error invalid_value(const DocValue& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}{}", value.describe(), expected,
                           value.position_suffix()));
}

// Takes the text with as_string without looking at the kind, so a caller must already know that
// the value is a string.
Error unknown_variant(const DocValue& value, std::initializer_list<std::string_view> spellings) {
  const std::span<const std::string_view> names(spellings.begin(), spellings.size());
  return Error(fmt::format("unknown variant `{}`, expected {}{}", value.as_string(),
                           json::one_of(names), value.position_suffix()));
}

Status expect_table(const DocValue& value, std::string_view record) {
  if (value.kind() != ValueKind::Table) return invalid_type(value, record);
  return {};
}

Result<std::string> read_string(const DocValue& value) {
  if (value.kind() != ValueKind::String) return invalid_type(value, "a string");
  return std::string(value.as_string());
}

Result<std::filesystem::path> read_path(const DocValue& value) {
  if (value.kind() != ValueKind::String) return invalid_type(value, "path string");
  return util::path_from_utf8(value.as_string());
}

Result<bool> read_bool(const DocValue& value) {
  if (value.kind() != ValueKind::Boolean) return invalid_type(value, "a boolean");
  return value.as_bool();
}

Result<std::uint32_t> read_u32(const DocValue& value) {
  if (value.kind() != ValueKind::Integer) return invalid_type(value, "u32");
  // The range is tested before the cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 gives an invalid value error instead of 0.
  if (value.integer_is_negative() ||
      value.integer_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return invalid_value(value, "u32");
  }
  return static_cast<std::uint32_t>(value.integer_unsigned());
}

Result<std::uint64_t> read_u64(const DocValue& value) {
  if (value.kind() != ValueKind::Integer) return invalid_type(value, "u64");
  // A negative integer has the right kind but no unsigned counterpart, hence invalid value rather
  // than invalid type.
  if (value.integer_is_negative()) return invalid_value(value, "u64");
  return value.integer_unsigned();
}

Result<util::Uuid> read_uuid(const DocValue& value) {
  if (value.kind() != ValueKind::String) return invalid_type(value, "a formatted UUID string");
  auto parsed = util::Uuid::parse(value.as_string());
  // The parser sees just the text, so the position is added to its message here.
  if (!parsed.ok()) return Error(parsed.error().message() + value.position_suffix());
  return *parsed;
}

Result<std::vector<std::string>> read_string_list(const DocValue& value) {
  if (value.kind() != ValueKind::Array) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const DocValue& element : value.elements()) {
    // The first element that isn't a string ends the reading with its own error, and the strings
    // gathered so far are dropped. An empty array gives an empty list.
    TRY_ASSIGN(std::string text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_string(const DocValue& value) {
  // Null is a success with no value, whereas an empty string goes through read_string and comes
  // back as a present, empty text.
  if (value.is_null()) return std::optional<std::string>();
  TRY_ASSIGN(std::string text, read_string(value));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::filesystem::path>> read_optional_path(const DocValue& value) {
  if (value.is_null()) return std::optional<std::filesystem::path>();
  TRY_ASSIGN(std::filesystem::path path, read_path(value));
  return std::optional<std::filesystem::path>(std::move(path));
}

Result<std::optional<util::Uuid>> read_optional_uuid(const DocValue& value) {
  if (value.is_null()) return std::optional<util::Uuid>();
  TRY_ASSIGN(util::Uuid id, read_uuid(value));
  return std::optional<util::Uuid>(id);
}

}  // namespace korvel::config::detail
