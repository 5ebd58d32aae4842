// Reading single values of a document, with the messages every record reader
// uses: "missing field `x`", "invalid type: {found}, expected {what}",
// "invalid value: {found}, expected {what}", "unknown variant `x`, expected one
// of …". TOML values add " at line L column C".
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/doc_value.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::config::detail {

Error missing_field(std::string_view field, const DocValue& table);
Error invalid_type(const DocValue& value, std::string_view expected);
Error invalid_value(const DocValue& value, std::string_view expected);
Error unknown_variant(const DocValue& value, std::initializer_list<std::string_view> spellings);

// Fails unless `value` is a table (JSON object); `record` is e.g. "struct CodexSection".
Status expect_table(const DocValue& value, std::string_view record);

Result<std::string> read_string(const DocValue& value);
Result<std::filesystem::path> read_path(const DocValue& value);
Result<bool> read_bool(const DocValue& value);
Result<std::uint32_t> read_u32(const DocValue& value);
Result<std::uint64_t> read_u64(const DocValue& value);
Result<util::Uuid> read_uuid(const DocValue& value);
Result<std::vector<std::string>> read_string_list(const DocValue& value);

// Optional keys: a JSON null means absent.
Result<std::optional<std::string>> read_optional_string(const DocValue& value);
Result<std::optional<std::filesystem::path>> read_optional_path(const DocValue& value);
Result<std::optional<util::Uuid>> read_optional_uuid(const DocValue& value);

}  // namespace korvel::config::detail
