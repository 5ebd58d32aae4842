// The pick-up of a run over a warm desk (from the poll answer carrying the
// assignment to the agent process running: reading the answer, the lease, the
// accept with its workspace probe, the history file and the agent's spawn)
// beside the lease of that desk alone. The goal is a pick-up within 50 ms of
// the lease. Under it, the floors the operating system sets: the agent's spawn
// alone, and a bare posix_spawn and fork + exec of the same program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/agent_bridge.h"
#include "cloud/replies.h"
#include "cloud/server_msg.h"
#include "run/approval_router.h"
#include "run/run_task.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "workspace/startup.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

// A bare origin, its clone as the work directory, and a pool of one desk on it.
struct BenchPool {
  korvel::testing::TempDir tmp;
  async::Runtime rt{3};
  std::optional<workspace::WorktreePool> pool;

  BenchPool() {
    fs::path seed = tmp.path() / "seed";
    if (!korvel::testing::make_repo(seed).ok()) throw std::runtime_error("seed repo");
    if (!korvel::testing::make_bare_origin(seed, tmp.path() / "origin.git").ok()) {
      throw std::runtime_error("origin");
    }
    std::vector<std::string> clone{"clone", "-q", (tmp.path() / "origin.git").string(), "clone"};
    if (!korvel::testing::git_sync(tmp.path(), clone).ok()) throw std::runtime_error("clone");
    config::WorkdirConfig wd;
    wd.name = "bench";
    wd.path = tmp.path() / "clone";
    wd.pool_size = 1;
    pool = rt.block_on(workspace::start_worktree_pool(wd, tmp.path() / "worktrees"));
  }

  // Waits until the pool has taken back every desk (its return handled).
  bool settle() {
    auto s = rt.block_on(pool->query_owner_snapshot());
    return s.has_value() && s->busy == 0;
  }

  // One lease of the idle desk; timed from the request to the grant.
  std::optional<workspace::WorktreeLease> lease() {
    workspace::LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    workspace::LeaseResult got = rt.block_on(pool->lease(std::move(req)));
    if (!got.ok()) return std::nullopt;
    return got.take();
  }
};

// Both benchmarks start each iteration with the desk idle and clean, and
// stop the clock when the lease is granted (the agent is running): the
// return of the desk is outside the measurement.
void BM_WarmDeskLeaseAlone(benchmark::State& state) {
  BenchPool b;
  if (auto first = b.lease(); !first) {
    state.SkipWithError("first lease failed");
    return;
  }
  for (auto _ : state) {
    auto lease = b.lease();
    state.PauseTiming();
    if (!lease) {
      state.SkipWithError("lease failed");
      return;
    }
    lease->clear_salvage();
    lease->release();
    if (!b.settle()) {
      state.SkipWithError("desk not returned");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WarmDeskLeaseAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_RunPickUp(benchmark::State& state) {
  BenchPool b;
  if (auto first = b.lease(); !first) {
    state.SkipWithError("first lease failed");
    return;
  }
  if (!b.settle()) {
    state.SkipWithError("desk not returned");
    return;
  }
  korvel::testing::TempDir agent_dir;
  fs::create_symlink(FAKE_CODEX, agent_dir.path() / "codex");
  korvel::testing::write_file(agent_dir.path() / "script", R"(expect initialize {"result":{}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  config::RunnerConfig runner;
  runner.name = "bench";
  runner.runner_id = util::Uuid::new_v4();
  runner.workdir = "bench";
  runner.codex.binary = (agent_dir.path() / "codex").string();
  config::Config config;
  config.runner = {runner};

  for (auto _ : state) {
    state.PauseTiming();
    const util::Uuid run_id = util::Uuid::new_v4();
    // The poll answer as the cloud sends it.
    const std::string answer = R"({"messages":[{"stream_id":"1-0","mid":"m-)" + run_id.to_string() +
                               R"(","type":"assign","body":{"type":"assign","run_id":")" +
                               run_id.to_string() + R"(","prompt":"bench"}}]})";
    auto ctx = std::make_shared<state::RunContext>();
    ctx->runner_dir = b.tmp.path() / "runner";
    ctx->config = config;
    ctx->runner = runner;
    ctx->state = state::new_shared_state(config);
    ctx->approval_router = std::make_shared<ApprovalRouter>();
    ctx->pool = b.pool;
    ctx->outbound = state::OutboundSender::disabled(runner.runner_id);
    state::DaemonSharedState st = ctx->state;
    state.ResumeTiming();

    // What the session and the runner loop do with it: decode the frame, and
    // make the run request of its assignment.
    auto polled = cloud::decode_json_reply<cloud::PollResponse>(answer);
    if (!polled || polled->messages.size() != 1) {
      state.SkipWithError("poll answer not read");
      return;
    }
    auto msg = cloud::deserialize_server_msg(polled->messages[0].body);
    auto* assign = msg ? msg->get_if<cloud::ServerMsg::Assign>() : nullptr;
    if (!assign) {
      state.SkipWithError("no assignment in the poll answer");
      return;
    }
    state::RunRequest req{std::move(assign->prompt), std::move(assign->repo_url),
                          std::move(assign->git_work_branch),
                          std::move(assign->expected_codex_model), assign->run_id};

    auto task = b.rt.spawn(run_assigned(std::move(req), ctx));
    // The agent process runs once the run task has recorded its pid.
    while (!state::observability_snapshot(st).agent_pid && !task.is_finished()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    state.PauseTiming();
    bool ran = state::observability_snapshot(st).agent_pid.has_value();
    auto joined = b.rt.block_on(task.join());
    if (!ran || !joined || !joined->ok() || !b.settle()) {
      state.SkipWithError("run did not start its agent");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunPickUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The floor under the pick-up: starting the agent process alone (the fake app
// server, forked with its death signal), timed to the spawn's return.
void BM_AgentSpawnAlone(benchmark::State& state) {
  korvel::testing::TempDir dir;
  fs::create_symlink(FAKE_CODEX, dir.path() / "codex");
  korvel::testing::write_file(dir.path() / "script", "");
  config::RunnerConfig runner;
  runner.codex.binary = (dir.path() / "codex").string();
  async::Runtime rt(3);
  for (auto _ : state) {
    auto spawned =
        rt.block_on(agent::spawn_agent_process(std::nullopt, runner, dir.path(), std::nullopt));
    state.PauseTiming();
    if (!spawned.ok()) {
      state.SkipWithError(spawned.error().full().c_str());
      return;
    }
    rt.block_on(agent::shutdown_agent(std::move(spawned).value(), std::chrono::seconds(5)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentSpawnAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same program started the two ways the process layer can, with nothing of
// ours around it: timed to the start's return (the child has reached execve).
struct BareChild {
  korvel::testing::TempDir dir;
  std::string program = (dir.path() / "codex").string();
  std::vector<std::string> args{program, "app-server"};
  std::vector<char*> argv;

  BareChild() {
    fs::create_symlink(FAKE_CODEX, program);
    korvel::testing::write_file(dir.path() / "script", "");
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  static void reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

extern "C" char** environ;

void BM_BarePosixSpawn(benchmark::State& state) {
  BareChild c;
  for (auto _ : state) {
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, c.program.c_str(), nullptr, nullptr, c.argv.data(), environ);
    state.PauseTiming();
    if (rc != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    BareChild::reap(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareForkExec(benchmark::State& state) {
  BareChild c;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(c.program.c_str(), c.argv.data(), environ);
      ::_exit(127);
    }
    ::close(fds[1]);
    char byte;
    // End of file once the child's execve has closed its copy.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    state.PauseTiming();
    ::close(fds[0]);
    if (pid < 0) {
      state.SkipWithError("fork failed");
      return;
    }
    BareChild::reap(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareForkExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace korvel::run

BENCHMARK_MAIN();
