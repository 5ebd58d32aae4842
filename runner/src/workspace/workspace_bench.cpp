// A lease of a warm desk (grant with branch checkout, then the return's reset,
// clean and park) beside a fresh clone of the same repository, on a generated
// repository of 1,500 files. The pool exists to make the first a small
// fraction of the second.
#include <benchmark/benchmark.h>

#include <memory>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "workspace/git.h"
#include "workspace/startup.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace {
namespace fs = std::filesystem;
using test::q;
using test::sh;
using test::write_file;

constexpr int kFiles = 1500;

struct BenchRepo {
  korvel::testing::TempDir tmp;
  fs::path origin = tmp.path() / "origin.git";
  fs::path clone = tmp.path() / "clone";

  BenchRepo() {
    auto seed = tmp.path() / "seed";
    sh("git init -q -b main " + q(seed));
    for (int i = 0; i < kFiles; ++i) {
      auto dir = seed / ("dir" + std::to_string(i % 50));
      std::string text;
      for (int line = 0; line < 40; ++line)
        text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
      write_file(dir / ("file" + std::to_string(i) + ".txt"), text);
    }
    write_file(seed / ".gitignore", "build/\n");
    std::string id = "-c user.email=b@b -c user.name=b";
    sh("cd " + q(seed) + " && git add -A && git " + id +
       " commit -qm init && git checkout -q -b bench && git " + id +
       " commit -q --allow-empty -m bench");
    sh("git init -q --bare -b main " + q(origin));
    sh("cd " + q(seed) + " && git push -q " + q(origin) + " main bench");
    sh("git clone -q " + q(origin) + " " + q(clone));
  }
};

BenchRepo& repo() {
  static BenchRepo r;
  return r;
}

template <typename T>
T block(async::Runtime& rt, async::awaitable<T> body) {
  return rt.block_on(std::move(body));
}

void BM_WarmDeskLease(benchmark::State& state) {
  auto& r = repo();
  async::Runtime rt(2);
  config::WorkdirConfig workdir;
  workdir.name = "bench";
  workdir.path = r.clone;
  workdir.pool_size = 1;
  WorktreePool pool = block(rt, start_worktree_pool(workdir, r.tmp.path() / "worktrees"));
  auto cycle = [&pool](bool touch) -> async::awaitable<bool> {
    LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    req.branch = "bench";
    LeaseResult got = co_await pool.lease(std::move(req));
    if (!got.ok()) co_return false;
    WorktreeLease lease = got.take();
    if (touch) {
      // What a run leaves behind: a changed file, an untracked one, an ignored one.
      write_file(lease.path() / "dir0" / "file0.txt", "changed\n");
      write_file(lease.path() / "new.txt", "new\n");
      write_file(lease.path() / "build" / "out.o", "obj\n");
    }
    lease.clear_salvage();
    lease.release();
    auto s = co_await pool.query_owner_snapshot();  // the return has been handled
    co_return s.has_value() && s->busy == 0;
  };
  if (!block(rt, cycle(false))) {  // makes the desk: the iterations below find it warm
    state.SkipWithError("first lease failed");
    return;
  }
  for (auto _ : state) {
    if (!block(rt, cycle(true))) {
      state.SkipWithError("lease failed");
      return;
    }
  }
}
BENCHMARK(BM_WarmDeskLease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_FreshClone(benchmark::State& state) {
  auto& r = repo();
  async::Runtime rt(2);
  int n = 0;
  for (auto _ : state) {
    fs::path dest = r.tmp.path() / ("fresh-" + std::to_string(n++));
    // --no-local: a real object transfer, as from a remote, not hard links.
    std::vector<std::string> args{"clone",           "-q",         "--no-local", "--",
                                  r.origin.string(), dest.string()};
    auto cloned = block(rt, run_git(r.tmp.path(), std::move(args)));
    if (!cloned.ok()) {
      state.SkipWithError(cloned.error().full().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The floor under every git step above: one git process that does nothing.
void BM_GitProcessStart(benchmark::State& state) {
  auto& r = repo();
  async::Runtime rt(2);
  for (auto _ : state) {
    std::vector<std::string> args{"--version"};
    auto out = block(rt, run_git(r.tmp.path(), std::move(args)));
    if (!out.ok()) {
      state.SkipWithError(out.error().full().c_str());
      return;
    }
  }
}
BENCHMARK(BM_GitProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace korvel::workspace

BENCHMARK_MAIN();
