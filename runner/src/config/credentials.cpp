/*
 * Moves connection credentials between a TOML file and memory. Loading reads the text, parses it
 * into a document and picks the fields out of the root table; saving renders the struct to text
 * and hands it to write_atomic. The key names are spelled out in both the reader and the renderer,
 * so renaming one means renaming the other. Failures return early as error results.
 */
#include "config/credentials.h"

#include "config/config_file.h"
#include "config/file_read.h"
#include "config/toml_document.h"
#include "config/toml_writer.h"
#include "config/value_read.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

Result<util::Timestamp> read_timestamp(const detail::DocValue& value) {
  if (value.kind() != detail::ValueKind::String) return detail::invalid_type(value, kTimeExpected);
  auto parsed = util::parse_rfc3339(value.as_string());
  // The timestamp parser sees only the bare string, so the value's place in the document is added
  // here.
  if (!parsed.ok()) return Err(Error(parsed.error().message() + value.position_suffix()));
  return *parsed;
}

Result<Credentials> read_credentials(const detail::DocValue& value) {
  TRY(detail::expect_table(value, "struct Credentials"));
  Credentials out;
  // Presence is tracked apart from the values, so a required key holding an empty string is not
  // reported as missing.
  bool has_id = false, has_secret = false, has_issued = false;
  // Keys without a branch are skipped rather than rejected, but a load followed by a save drops
  // them.
  for (const auto& [key, v] : value.entries()) {
    if (key == "connection_id") {
      TRY_ASSIGN(out.connection_id, detail::read_uuid(v));
      has_id = true;
    } else if (key == "connection_secret") {
      TRY_ASSIGN(out.connection_secret, detail::read_string(v));
      has_secret = true;
    } else if (key == "connection_name") {
      TRY_ASSIGN(out.connection_name, detail::read_optional_string(v));
    } else if (key == "api_token") {
      TRY_ASSIGN(out.api_token, detail::read_optional_string(v));
    } else if (key == "issued_at") {
      TRY_ASSIGN(out.issued_at, read_timestamp(v));
      has_issued = true;
    }
  }
  // Only the first absent field is reported: a table lacking both connection_secret and issued_at
  // names connection_secret.
  if (!has_id) return detail::missing_field("connection_id", value);
  if (!has_secret) return detail::missing_field("connection_secret", value);
  if (!has_issued) return detail::missing_field("issued_at", value);
  return out;
}

}  // namespace

Result<Credentials> parse_credentials_toml(std::string_view text) {
  TRY_ASSIGN(detail::TomlDocument doc, detail::TomlDocument::parse(text));
  return read_credentials(doc.root());
}

Result<std::string> render_credentials_toml(const Credentials& c) {
  // A null entry marks an unset optional and is skipped. The id and the time are left out because
  // they are formatted from typed values.
  for (const std::string* text :
       {&c.connection_secret, c.connection_name ? &*c.connection_name : nullptr,
        c.api_token ? &*c.api_token : nullptr}) {
    if (text && !util::is_valid_utf8(*text)) {
      return Err(Error("string contains invalid UTF-8 characters"));
    }
  }
  TomlDocWriter w;
  w.string("connection_id", c.connection_id.to_string());
  w.string("connection_secret", c.connection_secret);
  if (c.connection_name) w.string("connection_name", *c.connection_name);
  if (c.api_token) w.string("api_token", *c.api_token);
  w.string("issued_at", util::format_rfc3339(c.issued_at));
  return w.take();
}

Result<Credentials> load_credentials(const Paths& paths) {
  const fs::path file = credentials_toml_path(paths);
  auto text = detail::read_user_file(file);
  if (!text.ok()) {
    return Err(
        std::move(text).error().context("reading credentials at " + util::path_to_utf8(file)));
  }
  auto credentials = parse_credentials_toml(*text);
  if (!credentials.ok()) {
    return Err(std::move(credentials).error().context("parsing " + util::path_to_utf8(file)));
  }
  return credentials;
}

Status save_credentials(const Paths& paths, const Credentials& credentials) {
  TRY(ensure_dirs(paths));
  // Rendering comes before the write, so invalid UTF-8 fails without touching the credentials
  // file, though ensure_dirs has already run.
  TRY_ASSIGN(std::string text, render_credentials_toml(credentials));
  return write_atomic(credentials_toml_path(paths), text);
}

Result<std::pair<Config, Credentials>> load_config_and_credentials(const Paths& paths) {
  // The config loads first, so if both files are bad the caller sees the config error.
  TRY_ASSIGN(Config config, load_config(paths));
  TRY_ASSIGN(Credentials credentials, load_credentials(paths));
  return std::pair<Config, Credentials>(std::move(config), std::move(credentials));
}

}  // namespace korvel::config
