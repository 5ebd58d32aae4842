// Real git repositories for tests: repositories with commits, bare origins, and
// a `git daemon` on 127.0.0.1 that serves them as git:// URLs (the code under
// test refuses local paths and file URLs as clone sources).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace korvel::testing {

// Runs `git -C dir args...` without a shell, with a fixed author and committer,
// no terminal prompt and standard input from /dev/null. Success: the standard
// output with trailing newlines removed. Failure: an error naming the command
// with its standard error.
Result<std::string> git_sync(const std::filesystem::path& dir,
                             const std::vector<std::string>& args);

// git_sync with `input` written to git's standard input (for fast-import and
// other commands that read a stream).
Result<std::string> git_sync_input(const std::filesystem::path& dir,
                                   const std::vector<std::string>& args, std::string_view input);

using FileList = std::vector<std::pair<std::string, std::string>>;  // relative path, content

// `git init -b <branch>` at `dir` (created if missing).
Status init_repo(const std::filesystem::path& dir, std::string_view branch = "main");

// Writes the files, stages everything and commits; returns the new commit id.
Result<std::string> commit_files(const std::filesystem::path& repo, const FileList& files,
                                 std::string_view message);

// A repository at `dir` with one commit of `files` on `branch`; returns the commit id.
Result<std::string> make_repo(const std::filesystem::path& dir,
                              const FileList& files = {{"README", "hello\n"}},
                              std::string_view branch = "main");

// A bare repository at `bare` holding every branch of `seed`, with its HEAD
// pointing at the branch `seed` has checked out.
Status make_bare_origin(const std::filesystem::path& seed, const std::filesystem::path& bare);

// A `git daemon` serving every repository below `base_path`. Stopped (with every
// connection it forked) at destruction.
class GitDaemon {
 public:
  // Starts the daemon on a free port and waits until it accepts connections.
  // `receive_pack` lets clients push.
  static Result<std::unique_ptr<GitDaemon>> start(std::filesystem::path base_path,
                                                  bool receive_pack = false);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& base_path() const { return base_path_; }
  // "git://127.0.0.1:<port>/<relative>" for a repository at base_path/relative.
  std::string url(std::string_view relative) const;

 private:
  GitDaemon(std::filesystem::path base_path, pid_t pid, std::uint16_t port, void* process = nullptr)
      : base_path_(std::move(base_path)), pid_(pid), port_(port), process_(process) {}
  std::filesystem::path base_path_;
  pid_t pid_;
  std::uint16_t port_;
  [[maybe_unused]] void* process_;  // on Windows, the daemon's process handle
};

// The usual set-up: under `root`, a seed repository `root/seed/<name>` with one
// commit of `files` on "main", its bare origin `root/served/<name>.git`, and a
// daemon serving `root/served`. Push to the origin through `seed` (its remote
// "origin" is the bare repository's path) or, with receive_pack, over git://.
struct ServedRepo {
  std::filesystem::path seed;
  std::filesystem::path bare;
  std::string url;
  std::string first_commit;
  std::unique_ptr<GitDaemon> daemon;
};

Result<ServedRepo> serve_repo(const std::filesystem::path& root, std::string_view name = "repo",
                              const FileList& files = {{"README", "hello\n"}},
                              bool receive_pack = false);

}  // namespace korvel::testing
