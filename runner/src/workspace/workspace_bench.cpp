// A lease of a warm desk (the grant with its branch checkout, then the return's
// reset, clean and park) beside a fresh clone of the same repository, on a
// generated repository of 3,000 files and 300 commits. The pool exists to make
// the first a small fraction of the second; after the benchmarks the program
// prints both ratios and how many git processes the pool starts per lease.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "workspace/git.h"
#include "workspace/startup.h"

namespace korvel::workspace {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 3000;
constexpr int kCommits = 300;
constexpr int kFilesPerLaterCommit = 10;

std::string file_name(int i) {
  return "dir" + std::to_string(i % 60) + "/file" + std::to_string(i) + ".txt";
}

std::string file_text(int i, int version) {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    text += fmt::format("line {} of file {}, version {}\n", line, i, version);
  }
  return text;
}

void append_data(std::string& stream, std::string_view data) {
  stream += fmt::format("data {}\n", data.size());
  stream += data;
  stream += '\n';
}

// A fast-import stream: the first commit adds every file, each later one
// changes a few; "bench" is one commit beyond main.
std::string history_stream() {
  std::string s;
  for (int c = 0; c < kCommits; ++c) {
    s += "commit refs/heads/main\n";
    s += fmt::format("committer Bench <bench@korvel.invalid> {} +0000\n", 1700000000 + c);
    append_data(s, fmt::format("commit {}", c));
    if (c == 0) {
      for (int i = 0; i < kFiles; ++i) {
        s += "M 100644 inline " + file_name(i) + "\n";
        append_data(s, file_text(i, 0));
      }
      s += "M 100644 inline .gitignore\n";
      append_data(s, "build/\n");
    } else {
      for (int k = 0; k < kFilesPerLaterCommit; ++k) {
        int i = (c * 37 + k * 101) % kFiles;
        s += "M 100644 inline " + file_name(i) + "\n";
        append_data(s, file_text(i, c));
      }
    }
    s += "\n";
  }
  s += "commit refs/heads/bench\n";
  s += "committer Bench <bench@korvel.invalid> 1800000000 +0000\n";
  append_data(s, "bench");
  s += "from refs/heads/main\n\n";
  return s;
}

template <typename T>
void must(const Result<T>& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", s.error().full().c_str());
    std::exit(1);
  }
}

struct BenchRepo {
  korvel::testing::TempDir tmp;
  fs::path origin = tmp.path() / "origin.git";
  fs::path clone = tmp.path() / "clone";

  BenchRepo() {
    fs::create_directories(origin);
    must(korvel::testing::git_sync(origin, {"init", "-q", "--bare", "-b", "main"}));
    must(korvel::testing::git_sync_input(origin, {"fast-import", "--quiet"}, history_stream()));
    must(korvel::testing::git_sync(tmp.path(), {"clone", "-q", origin.string(), clone.string()}));
  }
};

BenchRepo& repo() {
  static BenchRepo r;
  return r;
}

// Mean wall time per iteration of each benchmark, for the summary.
struct Measured {
  Clock::duration total{};
  std::int64_t count = 0;
  double mean_ms() const {
    return count == 0 ? 0.0
                      : std::chrono::duration<double, std::milli>(total).count() /
                            static_cast<double>(count);
  }
};
Measured g_lease, g_cycle, g_clone;
std::optional<double> g_git_per_lease, g_git_per_return;

// A pool of one desk on the bench repository, its desk made (and so warm).
struct WarmPool {
  async::Runtime rt{2};
  std::optional<WorktreePool> pool;

  WarmPool() {
    config::WorkdirConfig workdir;
    workdir.name = "bench";
    workdir.path = repo().clone;
    workdir.pool_size = 1;
    pool = rt.block_on(start_worktree_pool(workdir, repo().tmp.path() / "worktrees"));
  }

  // One lease and its return; false when the pool refused. `granted` is the
  // time of the lease alone.
  bool cycle(Clock::duration* granted, bool touch) {
    auto body = [this, granted, touch]() -> async::awaitable<bool> {
      LeaseRequest req;
      req.holder_id = util::Uuid::new_v4();
      req.branch = "bench";
      auto start = Clock::now();
      LeaseResult got = co_await pool->lease(std::move(req));
      if (granted) *granted = Clock::now() - start;
      if (!got.ok()) co_return false;
      WorktreeLease lease = got.take();
      if (touch) {
        // What a run leaves behind: a changed file, an untracked one, an ignored one.
        korvel::testing::write_file(lease.path() / "dir0" / "file0.txt", "changed\n");
        korvel::testing::write_file(lease.path() / "new.txt", "new\n");
        korvel::testing::write_file(lease.path() / "build" / "out.o", "obj\n");
      }
      lease.clear_salvage();
      lease.release();
      auto s = co_await pool->query_owner_snapshot();  // the return has been handled
      co_return s.has_value() && s->busy == 0;
    };
    return rt.block_on(body());
  }
};

WarmPool& warm_pool() {
  static WarmPool p;
  static bool made = p.cycle(nullptr, false);
  if (!made) {
    std::fprintf(stderr, "the first lease failed\n");
    std::exit(1);
  }
  return p;
}

void BM_WarmDeskLease(benchmark::State& state) {
  auto& p = warm_pool();
  for (auto _ : state) {
    Clock::duration granted{};
    auto start = Clock::now();
    if (!p.cycle(&granted, true)) {
      state.SkipWithError("lease failed");
      return;
    }
    g_cycle.total += Clock::now() - start;
    ++g_cycle.count;
    g_lease.total += granted;
    ++g_lease.count;
  }
}
BENCHMARK(BM_WarmDeskLease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_FreshClone(benchmark::State& state) {
  auto& r = repo();
  async::Runtime rt(2);
  int n = 0;
  for (auto _ : state) {
    fs::path dest = r.tmp.path() / ("fresh-" + std::to_string(n++));
    // --no-local: a real object transfer, as from a remote, not hard links.
    std::vector<std::string> args{"clone",           "-q",         "--no-local", "--",
                                  r.origin.string(), dest.string()};
    auto start = Clock::now();
    auto cloned = rt.block_on(run_git(r.tmp.path(), std::move(args)));
    g_clone.total += Clock::now() - start;
    ++g_clone.count;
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
  async::Runtime rt(2);
  for (auto _ : state) {
    std::vector<std::string> args{"--version"};
    auto out = rt.block_on(run_git(repo().tmp.path(), std::move(args)));
    if (!out.ok()) {
      state.SkipWithError(out.error().full().c_str());
      return;
    }
  }
}
BENCHMARK(BM_GitProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The git program the pool would start, found on PATH.
std::optional<fs::path> real_git() {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Counts the git processes of a few cycles through a PATH entry that logs
// each start; done apart from the timed runs, which the shell would slow.
void count_git_processes() {
  auto git = real_git();
  if (!git) return;
  fs::path shim_dir = repo().tmp.path() / "git-shim";
  fs::path log = repo().tmp.path() / "git-starts.log";
  fs::create_directories(shim_dir);
  {
    std::ofstream shim(shim_dir / "git");
    shim << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\nexec '" << git->string()
         << "' \"$@\"\n";
  }
  fs::permissions(shim_dir / "git", fs::perms::owner_all);
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (shim_dir.string() + ":" + old_path).c_str(), 1);
  auto& p = warm_pool();
  constexpr int kCycles = 5;
  std::size_t in_leases = 0;
  for (int i = 0; i < kCycles; ++i) {
    fs::remove(log);
    auto body = [&p]() -> async::awaitable<std::optional<WorktreeLease>> {
      LeaseRequest req;
      req.holder_id = util::Uuid::new_v4();
      req.branch = "bench";
      LeaseResult got = co_await p.pool->lease(std::move(req));
      if (!got.ok()) co_return std::nullopt;
      co_return got.take();
    };
    auto lease = p.rt.block_on(body());
    in_leases += lines_in(log);
    if (!lease) break;
    lease->clear_salvage();
    lease->release();
    (void)p.rt.block_on(p.pool->query_owner_snapshot());
  }
  fs::remove(log);
  for (int i = 0; i < kCycles; ++i) p.cycle(nullptr, true);
  std::size_t in_cycles = lines_in(log);
  ::setenv("PATH", old_path.c_str(), 1);
  g_git_per_lease = static_cast<double>(in_leases) / kCycles;
  g_git_per_return = static_cast<double>(in_cycles) / kCycles - *g_git_per_lease;
}

void print_summary() {
  if (g_clone.count == 0 || g_cycle.count == 0) return;
  double clone = g_clone.mean_ms();
  std::printf("\nwarm lease (grant with branch checkout): %.1f ms = %.1f %% of a fresh clone\n",
              g_lease.mean_ms(), 100.0 * g_lease.mean_ms() / clone);
  std::printf("warm lease plus return:                 %.1f ms = %.1f %% of a fresh clone\n",
              g_cycle.mean_ms(), 100.0 * g_cycle.mean_ms() / clone);
  std::printf("fresh git clone --no-local:             %.1f ms (%d files, %d commits)\n", clone,
              kFiles, kCommits);
  if (g_git_per_lease) {
    std::printf("git processes the pool starts: %.1f per lease, %.1f per return\n",
                *g_git_per_lease, *g_git_per_return);
  }
}

}  // namespace
}  // namespace korvel::workspace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  korvel::workspace::count_git_processes();
  korvel::workspace::print_summary();
  return 0;
}
