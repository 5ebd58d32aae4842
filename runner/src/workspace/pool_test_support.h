// A pool on a real repository for the tests of the pool's files: a bare origin,
// a canonical clone of it, and a runtime whose pool waits run on a clock that
// jumps to every deadline at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "workspace/git.h"
#include "workspace/startup.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace::test {

class PoolFixture : public ::testing::Test {
 protected:
  PoolFixture() {
    make_origin_and_clone(tmp_.path());
    workdir_.name = "repo";
    workdir_.path = tmp_.path() / "clone";
    workdir_.pool_size = 2;
    clock_.set_auto_advance(true);
  }

  template <typename T>
  T run(async::awaitable<T> body) {
    return async::test::run(rt_, std::move(body));
  }

  std::filesystem::path root() const { return tmp_.path() / "worktrees"; }
  std::filesystem::path pool_dir() const { return root() / workdir_.name; }
  std::filesystem::path origin() const { return tmp_.path() / "origin.git"; }
  std::filesystem::path canonical() const { return workdir_.path; }

  WorktreePool start() { return run(start_worktree_pool(workdir_, root(), clock_)); }

  // A lease granted at once, or the end of the test: what follows a refused
  // lease would work on an empty desk path, the test's own working folder.
  WorktreeLease lease_now(const WorktreePool& pool, util::Uuid holder,
                          std::optional<std::string> branch = std::nullopt) {
    LeaseRequest req;
    req.holder_id = holder;
    req.branch = std::move(branch);
    LeaseResult r = run(pool.lease(std::move(req)));
    if (!r.ok()) throw std::runtime_error("lease refused: " + r.error().text());
    return r.take();
  }

  // Waits until the owner has handled every request sent so far.
  PoolSnapshot settle(const WorktreePool& pool) {
    auto s = run(pool.query_owner_snapshot());
    if (!s) ADD_FAILURE() << "pool owner is gone";
    return s.value_or(PoolSnapshot{});
  }

  std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto r = run(run_git(dir, std::move(args)));
    return r.ok() ? *r : "<failed: " + r.error().full() + ">";
  }

  // Declared so that the runtime goes first, then the clock, then the folder.
  korvel::testing::TempDir tmp_;
  async::ManualClock clock_;
  config::WorkdirConfig workdir_;
  async::Runtime rt_{3};
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lines joined, each ending in a line feed.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A pool whose agents have a bare repository of their own beside origin,
// whose hook leaves a marker when anything pushes to it.
class AgentRepoPoolFixture : public PoolFixture {
 protected:
  AgentRepoPoolFixture() {
    git_ok(tmp_.path(), {"init", "-q", "--bare", theirs().string()});
    auto hook = theirs() / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\ntouch " + q(marker()) + "\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }

  std::filesystem::path theirs() const { return tmp_.path() / "theirs.git"; }
  std::filesystem::path marker() const { return tmp_.path() / "their-hook-ran"; }
  std::filesystem::path shared() const { return canonical() / ".git"; }
  // A key of the clone's own configuration file; "(unset)" when absent.
  std::string clone_key(const std::string& key) {
    auto got = korvel::testing::git_sync(
        canonical(), {"config", "--file", (shared() / "config").string(), "--get", key});
    return got.ok() ? *got : "(unset)";
  }
  // Every commit message origin holds, on any branch.
  std::string origin_log() {
    return korvel::testing::git_sync(origin(), {"log", "--all", "--format=%s"}).value_or("?");
  }
  // Nothing of the pool's reached the agent's repository.
  void expect_nothing_pushed_to_theirs() {
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(korvel::testing::git_sync(theirs(), {"for-each-ref"}).value_or("?"), "");
  }
};

}  // namespace korvel::workspace::test
