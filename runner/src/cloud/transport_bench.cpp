// 50 runner sessions long-polling one fake cloud that runs as its own process,
// so the figures are the client's alone: resident memory and CPU time of this
// process while the sessions sit idle in their polls for 10 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/long_poll.h"
#include "cloud/session_loop.h"
#include "util/async/async.h"
#include "util/json/dom.h"

extern char** environ;

namespace korvel::cloud {
namespace {

constexpr int kRunners = 50;

// Owns the child process. The destructor also runs on the benchmark's early returns, so a failed
// set-up leaves no fake cloud behind.
struct FakeProcess {
  pid_t pid = -1;
  std::string base_url;
  ~FakeProcess() {
    // The guard matters: kill with the initial pid of -1 would signal every process this user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting after the signal reaps the child, which would otherwise remain as a zombie.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

bool start_fake(FakeProcess& fake) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = KORVEL_FAKE_CLOUD_PROGRAM;
  std::vector<std::string> args = {program, "--threads", "160", "--long-poll-interval", "25"};
  // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings of
  // args, which must therefore stay unchanged until the call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&fake.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  // The parent has closed its own write end by now; otherwise a child that exits without printing
  // would leave this read waiting instead of reporting end of file.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') fake.base_url.push_back(c);
  ::close(fds[0]);
  return !fake.base_url.empty();
}

// User plus system time of the whole process since its start, so only the difference of two calls
// is meaningful.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // For example, 1 s and 250000 us give 1000.0 + 250.0 = 1250 ms.
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts pages and its second field is the resident set: with 4096-byte pages, 1000 pages
  // are 1000 * 4 = 4000 KiB.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Registers a runner through the fake cloud's own endpoint and returns its identity and refresh
// credential, or nullopt when the request, the JSON or the id is no good.
async::awaitable<std::optional<RunnerTokenState>> add_runner(CloudClient cloud) {
  http::Request req("POST", cloud.base_url + "/__fake/runners");
  req.header("Content-Type", "application/json");
  req.with_body("{}");
  auto r = co_await cloud.http.send(std::move(req));
  if (!r || r->status() != 200) co_return std::nullopt;
  // The false argument turns parse exceptions off; bad JSON comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) co_return std::nullopt;
  auto id = util::Uuid::parse(j.value("runner_id", ""));
  if (!id) co_return std::nullopt;
  RunnerTokenState s;
  s.runner_id = *id;
  s.runner_name = j.value("runner_name", "");
  s.refresh_token = j.value("refresh_token", "");
  s.refresh_token_generation = j.value("refresh_token_generation", std::uint64_t{0});
  co_return s;
}

// Reports success without touching the disk, so a rotated token can be adopted while file work
// stays out of the figures.
async::awaitable<Status> keep_in_memory(std::string, RunnerTokenStore, std::uint64_t) {
  co_return Status();
}

// Drains one runner's mailbox until the channel ends, acknowledging the entries that carry a
// stream id. The welcome counter is shared by the consumers of all runners, hence the atomic.
async::awaitable<void> consume(async::Receiver<MailboxEntry> rx,
                               async::UnboundedSender<std::string> acks,
                               std::shared_ptr<std::atomic<int>> welcomes) {
  while (auto e = co_await rx.recv()) {
    if (e->message.is<ServerMsg::Welcome>()) ++*welcomes;
    if (e->stream_id) acks.send(*e->stream_id);
  }
}

// Starts the fake cloud, opens the sessions, lets them settle, measures the idle window and then
// disconnects them. Each set-up failure is reported through SkipWithError, so no figures are given
// for a partial set of sessions.
void BM_FiftyIdleSessions(benchmark::State& state) {
  for (auto _ : state) {
    FakeProcess fake;
    if (!start_fake(fake)) {
      state.SkipWithError("fake_cloud did not start");
      return;
    }
    // Declared after fake and so destroyed before it, also on an early return: the clients are
    // gone before their server is stopped.
    async::Runtime rt(2);
    auto cloud = new_cloud_client(rt.get_executor(), fake.base_url, std::chrono::seconds(60));
    if (!cloud) {
      state.SkipWithError("no client");
      return;
    }
    auto welcomes = std::make_shared<std::atomic<int>>(0);
    std::vector<async::Notify> disconnects;
    std::vector<async::TaskHandle<void>> loops;
    for (int i = 0; i < kRunners; ++i) {
      auto creds = rt.block_on(add_runner(*cloud));
      if (!creds) {
        state.SkipWithError("runner not added");
        return;
      }
      RunnerTokenStore store;
      store.credentials_path = "/dev/null";
      **store.state->try_lock() = *creds;
      auto t = std::make_shared<RunnerTransport>(store, *cloud, creds->runner_id,
                                                 CredentialsWriter(keep_in_memory));
      auto [tx, rx] = async::channel<MailboxEntry>(kMailboxCapacity);
      auto [ack_tx, ack_rx] = async::unbounded_channel<std::string>();
      HttpLoopContext ctx;
      ctx.transport = t;
      ctx.hello.version = "bench";
      ctx.hello.agent_kind = "codex";
      ctx.mailbox = tx;
      ctx.acks = std::move(ack_rx);
      // Kept before ctx is moved into the loop. Entry i here belongs to loops[i], which the
      // disconnect rounds below rely on.
      disconnects.push_back(ctx.disconnect);
      rt.spawn(consume(std::move(rx), ack_tx, welcomes));
      loops.push_back(rt.spawn(run_runner_session(std::move(ctx))));
    }
    // Waits for one welcome per runner, at most 600 * 50 ms = 30 s.
    for (int i = 0; i < 600 && welcomes->load() < kRunners; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (welcomes->load() < kRunners) {
      state.SkipWithError("not every session opened");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first polls under way
    // Taken after the pause, so that start-up and session opening do not count as idle CPU time.
    const double cpu_before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle_cpu = cpu_ms() - cpu_before;
    const long rss = rss_kib();
    state.counters["sessions"] = kRunners;
    state.counters["idle_cpu_ms"] = idle_cpu;
    state.counters["rss_kib"] = static_cast<double>(rss);
    std::printf("%d sessions idle 10 s: client CPU %.1f ms, resident %ld KiB\n", kRunners, idle_cpu,
                rss);
    // Signals the loops that are still running in each round, up to 100 rounds 20 ms apart, about
    // 2 s in all. The shutdown afterwards deals with whatever is left.
    for (int round = 0; round < 100; ++round) {
      bool all_done = true;
      for (std::size_t i = 0; i < loops.size(); ++i) {
        if (!loops[i].is_finished()) {
          disconnects[i].notify_waiters();
          all_done = false;
        }
      }
      if (all_done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rt.shutdown(std::chrono::milliseconds(1000));
  }
}
// A single iteration, since one pass already includes more than 10 s of waiting. Real time is
// reported because the process is mostly asleep and its CPU time would say little about the
// duration.
BENCHMARK(BM_FiftyIdleSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvel::cloud

BENCHMARK_MAIN();
