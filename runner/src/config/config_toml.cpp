/*
 * Chains the TOML parser to the record reader; a parse error returns before any record is read.
 */
#include "config/config_toml.h"

#include "config/record_read.h"
#include "config/toml_document.h"

namespace korvel::config {

Result<Config> parse_config_toml(std::string_view text) {
  TRY_ASSIGN(detail::TomlDocument doc, detail::TomlDocument::parse(text));
  return detail::read_config(doc.root());
}

}  // namespace korvel::config
