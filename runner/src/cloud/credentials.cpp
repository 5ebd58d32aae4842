/*
 * Turns a runner's identity and refresh token into TOML text and back, and moves that text to and
 * from disk. A write renders first, then creates the folder, then replaces the file atomically; a
 * read loads the text, parses it and hands each table to its own section reader. No state is kept
 * between calls, so keeping two writers in order is up to the callers. Failures of the disk steps
 * are wrapped with a message that names the path.
 */
#include "cloud/credentials.h"

#include <fmt/format.h>

#include <limits>

#include "config/file_read.h"
#include "config/toml_document.h"
#include "config/toml_writer.h"
#include "config/value_read.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cloud {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxTomlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Walks the entries once and ignores unknown keys, so files with extra keys still load. The has_id
// flag is needed because a default-made id does not tell whether the key was present; the name has
// no flag, since an absent one simply stays empty.
Result<CredentialsRunnerSection> read_runner_section(const config::detail::DocValue& value) {
  TRY(config::detail::expect_table(value, "struct CredentialsRunnerSection"));
  CredentialsRunnerSection out;
  bool has_id = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "id") {
      TRY_ASSIGN(out.id, config::detail::read_uuid(v));
      has_id = true;
    } else if (key == "name") {
      TRY_ASSIGN(out.name, config::detail::read_string(v));
    }
  }
  if (!has_id) return Err(config::detail::missing_field("id", value));
  return out;
}

// Both keys are required and tracked by flags: generation = 0 is a valid value, so the field's
// default of 0 cannot stand for "missing". When both are absent, the token is the one reported.
Result<CredentialsRefreshSection> read_refresh_section(const config::detail::DocValue& value) {
  TRY(config::detail::expect_table(value, "struct CredentialsRefreshSection"));
  CredentialsRefreshSection out;
  bool has_token = false, has_generation = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "token") {
      TRY_ASSIGN(out.token, config::detail::read_string(v));
      has_token = true;
    } else if (key == "generation") {
      TRY_ASSIGN(out.generation, config::detail::read_u64(v));
      has_generation = true;
    }
  }
  if (!has_token) return Err(config::detail::missing_field("token", value));
  if (!has_generation) return Err(config::detail::missing_field("generation", value));
  return out;
}

// Puts the reason underneath as the cause, so that callers see the same outermost message
// whichever check refused the values.
Error serializing_failed(std::string reason) {
  return with_context(Error(std::move(reason)), "serializing credentials");
}

}  // namespace

Result<std::string> render_runner_credentials_toml(const RunnerCredentialsFile& file) {
  // Checked before anything is written out: 9223372036854775807 passes, and one more is refused.
  if (file.refresh.generation > kMaxTomlInteger) {
    return Err(serializing_failed(
        fmt::format("generation {} does not fit a TOML integer", file.refresh.generation)));
  }
  // TOML text must be UTF-8, so a bad byte would produce a file that cannot be read back. The
  // error does not quote the string, which may be the token.
  if (!util::is_valid_utf8(file.runner.name) || !util::is_valid_utf8(file.refresh.token)) {
    return Err(serializing_failed("string contains invalid UTF-8 characters"));
  }
  config::TomlDocWriter w;
  // Appended by hand so that the text begins with the header itself; the blank line between the
  // two tables comes with the table_header call below.
  w.buffer() += "[runner]\n";
  w.string("id", file.runner.id.to_string());
  w.string("name", file.runner.name);
  w.table_header("refresh");
  w.string("token", file.refresh.token);
  w.integer("generation", file.refresh.generation);
  return w.take();
}

Result<RunnerCredentialsFile> parse_runner_credentials_toml(std::string_view text) {
  TRY_ASSIGN(config::detail::TomlDocument doc, config::detail::TomlDocument::parse(text));
  const config::detail::DocValue root = doc.root().without_position();
  RunnerCredentialsFile out;
  bool has_runner = false, has_refresh = false;
  for (const auto& [key, v] : root.entries()) {
    if (key == "runner") {
      TRY_ASSIGN(out.runner, read_runner_section(v));
      has_runner = true;
    } else if (key == "refresh") {
      TRY_ASSIGN(out.refresh, read_refresh_section(v));
      has_refresh = true;
    }
  }
  if (!has_runner) return Err(config::detail::missing_field("runner", root));
  if (!has_refresh) return Err(config::detail::missing_field("refresh", root));
  return out;
}

Result<RunnerCredentialsFile> read_runner_credentials(const fs::path& path) {
  auto text = config::detail::read_user_file(path);
  if (!text.ok())
    return Err(with_context(std::move(text).error(),
                            "reading credentials at " + util::path_to_utf8(path)));
  auto parsed = parse_runner_credentials_toml(*text);
  if (!parsed.ok())
    return Err(with_context(std::move(parsed).error(), "parsing " + util::path_to_utf8(path)));
  return parsed;
}

Status write_runner_credentials(const fs::path& path, const RunnerCredentialsFile& file) {
  // Rendering comes before any disk access, so values that cannot be written leave folders and the
  // old file untouched.
  TRY_ASSIGN(std::string text, render_runner_credentials_toml(file));
  // A bare file name lives in the current folder; only a path that names no
  // file at all ("/", "") has no folder to write into.
  if (!path.has_filename() || path == path.root_path()) {
    return Err(Error("credentials path has no parent"));
  }
  const fs::path parent = path.parent_path();
  // For a bare "credentials.toml" the parent is empty and there is no folder to create, so this
  // step is skipped.
  if (!parent.empty()) {
    Status made = platform::create_dir_all(parent, platform::Access::owner_only);
    if (!made.ok())
      return Err(with_context(std::move(made).error(), "creating " + util::path_to_utf8(parent)));
  }
  // Owner-only access is asked for again here, because the folder may have existed already with
  // wider permissions, and the file must be private on its own.
  Status written = platform::write_atomic(path, text, platform::Access::owner_only);
  if (!written.ok())
    return Err(with_context(std::move(written).error(), "writing " + util::path_to_utf8(path)));
  return {};
}

}  // namespace korvel::cloud
