// What of the git fixture is the same on every system: repositories made
// through git_sync.
#include "testing/support/git_fixture.h"

#include <fstream>
#include <system_error>

namespace korvel::testing {

namespace fs = std::filesystem;

// An existing directory is no error for create_directories, so `dir` may already be there.
Status init_repo(const fs::path& dir, std::string_view branch) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  TRY(git_sync(dir, {"init", "-q", "-b", std::string(branch)}));
  return {};
}

Result<std::string> commit_files(const fs::path& repo, const FileList& files,
                                 std::string_view message) {
  for (const auto& [rel, content] : files) {
    fs::path p = repo / rel;
    std::error_code ec;
    // The result in `ec` is not looked at: if the folder is missing, the stream below fails to
    // open and that is reported.
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return Err("cannot write " + p.string());
  }
  // Stages deletions too, so files removed from the working tree by the test go into the same
  // commit.
  TRY(git_sync(repo, {"add", "-A"}));
  // With --allow-empty, an empty list or unchanged contents still give a new commit.
  TRY(git_sync(repo, {"commit", "-q", "--allow-empty", "-m", std::string(message)}));
  return git_sync(repo, {"rev-parse", "HEAD"});
}

Result<std::string> make_repo(const fs::path& dir, const FileList& files, std::string_view branch) {
  TRY(init_repo(dir, branch));
  return commit_files(dir, files, "initial commit");
}

// Works once per seed, since adding the remote "origin" again fails, and the seed needs a commit
// for its branch to be pushed and tracked.
Status make_bare_origin(const fs::path& seed, const fs::path& bare) {
  // The short branch name, such as "main", becomes the bare repository's initial HEAD, so a clone
  // checks out the branch the seed is on. A detached HEAD makes this command fail.
  TRY_ASSIGN(auto head, git_sync(seed, {"symbolic-ref", "--short", "HEAD"}));
  std::error_code ec;
  fs::create_directories(bare, ec);
  if (ec) return Err("cannot create " + bare.string() + ": " + ec.message());
  TRY(git_sync(bare, {"init", "-q", "--bare", "-b", head}));
  TRY(git_sync(seed, {"remote", "add", "origin", bare.string()}));
  // The refspec covers branches only; tags stay behind in the seed.
  TRY(git_sync(seed, {"push", "-q", "origin", "refs/heads/*:refs/heads/*"}));
  // Later pushes of the current branch need no arguments.
  TRY(git_sync(seed, {"branch", "-q", "--set-upstream-to=origin/" + head}));
  return {};
}

std::string GitDaemon::url(std::string_view relative) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + std::string(relative);
}

Result<ServedRepo> serve_repo(const fs::path& root, std::string_view name, const FileList& files,
                              bool receive_pack) {
  ServedRepo repo;
  repo.seed = root / "seed" / std::string(name);
  repo.bare = root / "served" / (std::string(name) + ".git");
  TRY_ASSIGN(auto first, make_repo(repo.seed, files));
  repo.first_commit = std::move(first);
  TRY(make_bare_origin(repo.seed, repo.bare));
  // The daemon's base is `served`, so the seed beside it lies outside the served path. For the
  // name "repo" the URL ends in "/repo.git".
  TRY_ASSIGN(auto daemon, GitDaemon::start(root / "served", receive_pack));
  repo.url = daemon->url(std::string(name) + ".git");
  // Moved only after its URL was read; from here the daemon runs as long as the ServedRepo holds
  // it.
  repo.daemon = std::move(daemon);
  return repo;
}

}  // namespace korvel::testing
