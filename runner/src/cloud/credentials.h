// A runner's own credentials file: data/runners/<id>/credentials.toml.
//
// It holds the runner's identity and its current refresh token with that
// token's generation. The daemon reads it when it starts the runner; the runner
// add/enroll flows write it once and the cloud transport rewrites it on every
// token rotation. The machine-wide credentials.toml of the configuration folder
// is a different file (config/credentials.h).
//
// The token is a live secret: the file is private to the user (0600), is always
// replaced whole and atomically, and nothing here logs or formats it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cloud {

// [runner]
struct CredentialsRunnerSection {
  util::Uuid id;
  std::string name;  // informational
  bool operator==(const CredentialsRunnerSection&) const = default;
};

// [refresh]
struct CredentialsRefreshSection {
  std::string token;
  // TOML integers are signed: only values up to INT64_MAX can be written.
  std::uint64_t generation = 0;
  bool operator==(const CredentialsRefreshSection&) const = default;
};

struct RunnerCredentialsFile {
  CredentialsRunnerSection runner;
  CredentialsRefreshSection refresh;
  bool operator==(const RunnerCredentialsFile&) const = default;
};

// The file's exact text:
//   [runner]
//   id = "<uuid, lower-case hyphenated>"
//   name = "<name>"
//
//   [refresh]
//   token = "<token>"
//   generation = <n>
// Fails with "serializing credentials" (cause: the reason) for a generation
// above INT64_MAX or a text that is not UTF-8.
Result<std::string> render_runner_credentials_toml(const RunnerCredentialsFile& file);

// Reads the text back. Required: runner.id (a UUID), refresh.token (a string),
// refresh.generation (a non-negative integer); runner.name is empty when
// absent. Other keys are ignored.
Result<RunnerCredentialsFile> parse_runner_credentials_toml(std::string_view text);

// "reading credentials at {path}" when the file cannot be read, "parsing {path}"
// when it does not hold valid credentials.
Result<RunnerCredentialsFile> read_runner_credentials(const std::filesystem::path& path);

// Blocking. Renders the file, creates the folder and its missing parents (0700),
// and replaces the file atomically (unique temporary file beside it, 0600,
// flushed, renamed over the old one, folder flushed). A reader sees the old or
// the new file, never a mix; on failure the old file stays as it was and no
// temporary file remains. The outermost message of a failure is one of
// "serializing credentials", "credentials path has no parent", "creating
// {folder}" and "writing {path}", each with the OS error as its cause: like
// every other write error, it names the file.
Status write_runner_credentials(const std::filesystem::path& path,
                                const RunnerCredentialsFile& file);

}  // namespace korvel::cloud
