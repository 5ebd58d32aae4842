// Small git repositories for the tests of this folder, made through the shared
// git fixture (git run without a shell).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/channel.h"
#include "util/async/waker.h"
#include "util/async/watch.h"
#include "workspace/pool.h"

namespace korvel::workspace::test {

using korvel::testing::write_file;

// The put-back of a folder no pool records (return_work's first step), for
// the tests of what comes after it.
inline async::awaitable<Result<std::vector<std::string>>> no_config_put_back() {
  co_return std::vector<std::string>{};
}

// The handle of a pool no owner serves, for the tests of a chat's folder:
// the chat's hold is written into `pool_dir`'s locks folder, what it tells
// the owner goes nowhere.
inline WorktreePool ownerless_pool(const std::filesystem::path& canonical,
                                   const std::filesystem::path& pool_dir) {
  auto [tx, rx] = async::unbounded_channel<PoolRequest>();
  auto [published_tx, published_rx] = async::watch<PoolSnapshot>(PoolSnapshot{});
  return WorktreePool(tx, published_rx, "wd", canonical, pool_dir);
}

// `git -C dir args...`; its output, or an exception naming the command (which
// fails the test that called it).
inline std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto r = korvel::testing::git_sync(dir, args);
  if (!r.ok()) throw std::runtime_error(r.error().full());
  return std::move(r).value();
}

// A path quoted for sh, for the setup commands of tests.
inline std::string q(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Under `root`: a bare origin "origin.git" with one commit on main (a README,
// and a .gitignore that ignores "ignored/"), and a clone of it, "clone", with
// an identity of its own for the commits the code under test makes.
inline void make_origin_and_clone(const std::filesystem::path& root) {
  auto seed = root / "seed";
  auto origin = root / "origin.git";
  auto clone = root / "clone";
  auto made =
      korvel::testing::make_repo(seed, {{"README", "hello\n"}, {".gitignore", "ignored/\n"}});
  if (!made.ok()) throw std::runtime_error(made.error().full());
  if (auto s = korvel::testing::make_bare_origin(seed, origin); !s.ok())
    throw std::runtime_error(s.error().full());
  git_ok(root, {"clone", "-q", origin.string(), clone.string()});
  git_ok(clone, {"config", "user.email", "t@t"});
  git_ok(clone, {"config", "user.name", "t"});
}

}  // namespace korvel::workspace::test
