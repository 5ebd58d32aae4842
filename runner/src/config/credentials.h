// The machine's connection credentials: config_dir/credentials.toml.
//
// `connection_secret` and `api_token` are secrets: nothing here logs or formats
// them, and the file is readable and writable by the user only (0600).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::config {

struct Credentials {
  util::Uuid connection_id;
  std::string connection_secret;  // may be empty
  std::optional<std::string> connection_name;
  std::optional<std::string> api_token;
  util::Timestamp issued_at;

  bool operator==(const Credentials&) const = default;
};

// "reading credentials at {path}" when the file cannot be read, "parsing {path}"
// when it is not a valid record. No directory is created.
Result<Credentials> load_credentials(const Paths& paths);

// Creates the directories and replaces the file atomically. Fails, writing
// nothing, on a text that is not UTF-8.
Status save_credentials(const Paths& paths, const Credentials& credentials);

// load_config, then load_credentials; the first failure is returned unchanged.
Result<std::pair<Config, Credentials>> load_config_and_credentials(const Paths& paths);

// The file's text and its reader, without the file.
Result<std::string> render_credentials_toml(const Credentials& credentials);
Result<Credentials> parse_credentials_toml(std::string_view text);

}  // namespace korvel::config
