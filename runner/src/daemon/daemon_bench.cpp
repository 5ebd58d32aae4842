// `korvel __run` with 1, 10 and 50 runners long-polling a fake cloud that runs
// as its own process, measured once every session is open and for long enough
// (120 s by default, KORVEL_BENCH_IDLE_SECS) that held polls return, heartbeats
// go out and the scheduled refresh has its chance: resident and proportional
// memory, private memory per runner, CPU time (in all and per poll the cloud
// received), threads, descriptors and connections of the idle daemon. The
// fake cloud's replies carry the head a production server sends, whose
// reading is part of what a poll costs. KORVEL_BENCH_BINARY measures another build
// of korvel than the one beside the bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/credentials.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "ipc/endpoint.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/uuid.h"

extern char** environ;

namespace korvel::daemon {
namespace {

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int stdout_fd, const std::string& stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// CPU time of `pid` in milliseconds, from the kernel's CPU-time clock of the
// process (nanoseconds, the threads that ended included). The clock ticks of
// /proc/<pid>/stat count 10 ms at a time, as coarse as the whole figure of an
// idle daemon over a minute.
double cpu_ms_of(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Page faults of `pid` so far, minor and major, from /proc/<pid>/stat. A
// major fault reads a page back from disk: on a machine short of memory the
// daemon's code is evicted while its polls are held, and reading it back costs
// an idle poll more than the poll's own work, so the bench says how many there
// were beside the CPU time.
std::pair<long long, long long> faults_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {-1, -1};
  // After the command's ")": state, ppid, pgrp, session, tty_nr, tpgid,
  // flags, minflt, cminflt, majflt.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long minor = -1, major = -1;
  for (int i = 1; i <= 10 && fields >> field; ++i) {
    if (i == 8) minor = std::atoll(field.c_str());
    if (i == 10) major = std::atoll(field.c_str());
  }
  return {minor, major};
}

// One "Name:   value kB" field of a /proc/<pid> file, in KiB; -1 when absent.
long proc_kib(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long rss_kib_of(pid_t pid) { return proc_kib(pid, "status", "VmRSS"); }

long private_kib_of(pid_t pid) {
  const long clean = proc_kib(pid, "smaps_rollup", "Private_Clean");
  const long dirty = proc_kib(pid, "smaps_rollup", "Private_Dirty");
  return clean < 0 || dirty < 0 ? -1 : clean + dirty;
}

// Open descriptors, and how many of them are sockets.
std::pair<int, int> fds_of(pid_t pid) {
  int all = 0, sockets = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++all;
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return {all, sockets};
}

// Established TCP connections of the process: its socket inodes that appear in
// /proc/<pid>/net/tcp with state 01.
int tcp_connections_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int established = 0;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "01" && inodes.count(inode)) ++established;
    }
  }
  return established;
}

async::awaitable<std::optional<nlohmann::json>> control(cloud::CloudClient cloud,
                                                        std::string method, std::string path,
                                                        std::string body) {
  http::Request req(method, cloud.base_url + path);
  req.header("Content-Type", "application/json");
  if (!body.empty()) req.with_body(std::move(body));
  auto r = co_await cloud.http.send(std::move(req));
  if (!r || r->status() != 200) co_return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) co_return std::nullopt;
  co_return j;
}

// The korvel under measurement: the one built beside this bench unless
// KORVEL_BENCH_BINARY names another (a saved build to compare against, or one
// that a rebuild of the tree must not replace in the middle of a run).
// utime + stime of `pid` in milliseconds, from /proc/<pid>/stat: what the
// kernel accounts in clock ticks (10 ms at a time), the figure `ps` and a
// service manager show. Coarse over a short window: the bench reports it
// beside the CPU-time clock's figure.
double proc_cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command's ")": fields 3 on; utime is the 14th, stime the 15th.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(hz) : -1;
}

std::string korvel_binary() {
  const char* v = std::getenv("KORVEL_BENCH_BINARY");
  return v && *v ? std::string(v) : std::string(KORVEL_BINARY);
}

int idle_seconds() {
  const char* v = std::getenv("KORVEL_BENCH_IDLE_SECS");
  const int secs = v ? std::atoi(v) : 0;
  return secs > 0 ? secs : 120;
}

// Starts the fake cloud as a process of its own with `args` and reads the
// base URL it prints first. An error text when it did not start.
const char* start_fake_cloud(Child& fake, std::vector<std::string> args,
                             const std::filesystem::path& tmp, std::string& base_url) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  args.insert(args.begin(), KORVEL_FAKE_CLOUD_PROGRAM);
  fake.pid = spawn(args, {}, fds[1], (tmp / "fake.log").string());
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') base_url.push_back(c);
  ::close(fds[0]);
  if (fake.pid < 0 || base_url.empty()) return "fake_cloud did not start";
  return nullptr;
}

// Has the fake cloud make runner `name` and adds it to `config`, working in
// `work` with `agent` as its Codex program, its credentials written where the
// daemon reads them. An error text when a step failed.
const char* add_runner(async::Runtime& rt, const cloud::CloudClient& cloud,
                       const config::Paths& paths, const std::string& name,
                       const std::filesystem::path& work, std::string agent,
                       config::Config& config) {
  auto made =
      rt.block_on(control(cloud, "POST", "/__fake/runners", nlohmann::json{{"name", name}}.dump()));
  if (!made) return "runner not added";
  config::RunnerConfig r;
  r.name = name;
  r.project_slug = "proj";
  r.runner_id = util::Uuid::parse(made->value("runner_id", "")).value();
  r.workspace.working_dir = work;
  std::filesystem::create_directories(r.workspace.working_dir);
  r.codex.binary = std::move(agent);
  cloud::RunnerCredentialsFile file;
  file.runner.id = r.runner_id;
  file.runner.name = name;
  file.refresh.token = made->value("refresh_token", "");
  file.refresh.generation = made->value("refresh_token_generation", std::uint64_t{0});
  if (!cloud::write_runner_credentials(
           config::runner_credentials_path(config::runner_data_dir(paths, r.runner_id)), file)
           .ok()) {
    return "credentials not written";
  }
  config.runner.push_back(std::move(r));
  return nullptr;
}

// Saves `config` and starts `korvel __run` on it, logging warnings and worse
// to daemon.log. An error text when either failed.
const char* start_daemon(Child& daemon, const config::Paths& paths, const config::Config& config,
                         const std::filesystem::path& tmp) {
  std::filesystem::create_directories(paths.config_dir);
  if (!config::save_config(paths, config).ok()) return "config not saved";
  daemon.pid = spawn({korvel_binary(), "__run"},
                     {"KORVEL_CONFIG_DIR=" + paths.config_dir.string(),
                      "KORVEL_DATA_DIR=" + paths.data_dir.string(), "KORVEL_LOG=warn"},
                     -1, (tmp / "daemon.log").string());
  if (daemon.pid < 0) return "korvel did not start";
  return nullptr;
}

void BM_IdleRunners(benchmark::State& state) {
  const int kRunners = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::TempDir tmp;
    const config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
    Child fake;
    std::string base_url;
    if (const char* e = start_fake_cloud(
            fake, {"--threads", "160", "--long-poll-interval", "25", "--server-headers", "1"},
            tmp.path(), base_url)) {
      return state.SkipWithError(e);
    }

    async::Runtime rt(2);
    auto cloud = cloud::new_cloud_client(rt.get_executor(), base_url, std::chrono::seconds(30));
    if (!cloud) return state.SkipWithError("no client");
    config::Config config = config::new_config(base_url);
    std::vector<std::string> ids;
    for (int i = 0; i < kRunners; ++i) {
      const std::string name = "bench-" + std::to_string(i);
      if (const char* e = add_runner(rt, *cloud, paths, name, tmp / ("work-" + std::to_string(i)),
                                     "korvel-bench-no-such-agent", config)) {
        return state.SkipWithError(e);
      }
      ids.push_back(config.runner.back().runner_id.to_string());
    }
    Child daemon;
    if (const char* e = start_daemon(daemon, paths, config, tmp.path())) {
      return state.SkipWithError(e);
    }
    int open = 0;
    for (int round = 0; round < 600 && open < kRunners; ++round) {
      open = 0;
      for (const std::string& id : ids) {
        auto view = rt.block_on(control(*cloud, "GET", "/__fake/runners/" + id, ""));
        if (view && view->value("sessions_opened", 0) >= 1 &&
            !(*view)["last_heartbeat"].is_null()) {
          ++open;
        }
      }
      if (open < kRunners) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (open < kRunners) return state.SkipWithError("not every runner connected");

    // Polls the cloud has received from every runner so far; -1 when a
    // runner's view could not be read.
    auto polls_received = [&]() -> long long {
      long long polls = 0;
      for (const std::string& id : ids) {
        auto view = rt.block_on(control(*cloud, "GET", "/__fake/runners/" + id, ""));
        if (!view) return -1;
        polls += view->value("polls", 0LL);
      }
      return polls;
    };
    const int secs = idle_seconds();
    const long long polls_before = polls_received();
    const auto faults_before = faults_of(daemon.pid);
    const double cpu_before = cpu_ms_of(daemon.pid);
    const double proc_cpu_before = proc_cpu_ms_of(daemon.pid);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double idle_cpu = cpu_ms_of(daemon.pid) - cpu_before;
    const double proc_cpu = proc_cpu_ms_of(daemon.pid) - proc_cpu_before;
    const auto faults_after = faults_of(daemon.pid);
    const long long minor_faults = faults_after.first - faults_before.first;
    const long long major_faults = faults_after.second - faults_before.second;
    const long long polls_after = polls_received();
    if (polls_before < 0 || polls_after < 0) return state.SkipWithError("polls not counted");
    const long long polls = polls_after - polls_before;
    const double ms_per_poll = polls > 0 ? idle_cpu / static_cast<double>(polls) : -1;
    const double proc_ms_per_poll = polls > 0 ? proc_cpu / static_cast<double>(polls) : -1;
    const long rss = proc_kib(daemon.pid, "status", "VmRSS");
    const long pss = proc_kib(daemon.pid, "smaps_rollup", "Pss");
    const long priv = private_kib_of(daemon.pid);
    const long threads = proc_kib(daemon.pid, "status", "Threads");
    const auto [open_fds, sockets] = fds_of(daemon.pid);
    const int connections = tcp_connections_of(daemon.pid);
    const double core_pct = idle_cpu / (10.0 * secs);
    state.counters["runners"] = kRunners;
    state.counters["idle_cpu_ms"] = idle_cpu;
    state.counters["cpu_pct"] = core_pct;
    state.counters["polls"] = static_cast<double>(polls);
    state.counters["cpu_ms_per_poll"] = ms_per_poll;
    state.counters["proc_cpu_ms_per_poll"] = proc_ms_per_poll;
    state.counters["minor_faults"] = static_cast<double>(minor_faults);
    state.counters["major_faults"] = static_cast<double>(major_faults);
    state.counters["rss_kib"] = static_cast<double>(rss);
    state.counters["pss_kib"] = static_cast<double>(pss);
    state.counters["private_kib"] = static_cast<double>(priv);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["fds"] = open_fds;
    state.counters["tcp"] = connections;
    std::printf(
        "korvel __run, %d runner(s) idle %d s: CPU %.1f ms (%.3f %% of one core; goal 0.05 %% at "
        "50), %lld polls, %.3f ms CPU a poll (goal 0.2 ms; utime+stime of /proc: %.1f ms, %.3f ms "
        "a poll), page faults %lld minor and %lld major "
        "(pages read back from disk), VmRSS %ld KiB, Pss %ld KiB (goal %d KiB), private %ld KiB, "
        "threads %ld, fds %d (sockets %d), TCP connections %d\n",
        kRunners, secs, idle_cpu, core_pct, polls, ms_per_poll, proc_cpu, proc_ms_per_poll,
        minor_faults, major_faults, rss, pss, 10 * 1024 + 100 * kRunners, priv, threads, open_fds,
        sockets, connections);
    rt.shutdown(std::chrono::milliseconds(500));
  }
}
// Private memory per runner is the difference between two rows' private figures
// divided by the difference of their runner counts.
BENCHMARK(BM_IdleRunners)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A raw client of the daemon's socket (the bench plays many of them at once).
int connect_raw(const std::filesystem::path& socket_file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket_file.native();
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What `korvel status` prints, run as the user would.
std::string korvel_status(const config::Paths& paths, const std::filesystem::path& tmp) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  Child status;
  status.pid = spawn({korvel_binary(), "status"},
                     {"KORVEL_CONFIG_DIR=" + paths.config_dir.string(),
                      "KORVEL_DATA_DIR=" + paths.data_dir.string()},
                     fds[1], (tmp / "status.err").string());
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(status.pid, &st, 0);
  status.pid = -1;
  return out;
}

// `korvel __run` (one runner, idle against the fake cloud) under crowds of
// local clients: 300 that connect and sit idle while `korvel status` asks,
// and 50 that each send 15 MiB of a request line without ending it. The
// daemon's resident memory comes from /proc/<pid>/status.
void BM_DaemonUnderHostileIpcClients(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir tmp;
    const config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
    Child fake;
    std::string base_url;
    if (const char* e = start_fake_cloud(fake, {"--threads", "8"}, tmp.path(), base_url)) {
      return state.SkipWithError(e);
    }

    async::Runtime rt(2);
    auto cloud = cloud::new_cloud_client(rt.get_executor(), base_url, std::chrono::seconds(30));
    if (!cloud) return state.SkipWithError("no client");
    config::Config config = config::new_config(base_url);
    if (const char* e = add_runner(rt, *cloud, paths, "crowd", tmp / "work",
                                   "korvel-bench-no-such-agent", config)) {
      return state.SkipWithError(e);
    }
    Child daemon;
    if (const char* e = start_daemon(daemon, paths, config, tmp.path())) {
      return state.SkipWithError(e);
    }
    const auto socket_file = ipc::ipc_socket_file(config::ipc_socket_path(paths));
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = korvel_status(paths, tmp.path()).find("daemon — ") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) return state.SkipWithError("daemon never answered");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss_start = rss_kib_of(daemon.pid);

    // 300 idle clients, then the user's status.
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
      int fd = connect_raw(socket_file);
      if (fd >= 0) idle.push_back(fd);
    }
    const std::string status = korvel_status(paths, tmp.path());
    const bool answered = status.find("daemon — ") != std::string::npos;
    for (int fd : idle) ::close(fd);

    // 50 clients, each 15 MiB of an unended line (sent until the daemon
    // stops taking it).
    constexpr int kHolders = 50;
    constexpr std::size_t kPartial = 15u << 20;
    std::vector<int> holders;
    for (int i = 0; i < kHolders; ++i) {
      int fd = connect_raw(socket_file);
      if (fd < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      holders.push_back(fd);
    }
    std::vector<std::thread> senders;
    for (int fd : holders) {
      senders.emplace_back([fd] {
        const std::string chunk(64 * 1024, ' ');
        std::size_t sent = 0;
        while (sent < kPartial) {
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      });
    }
    for (auto& t : senders) t.join();
    const long rss_held = rss_kib_of(daemon.pid);
    for (int fd : holders) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long rss_after = rss_kib_of(daemon.pid);

    state.counters["rss_start_kib"] = static_cast<double>(rss_start);
    state.counters["rss_held_kib"] = static_cast<double>(rss_held);
    state.counters["rss_after_kib"] = static_cast<double>(rss_after);
    std::printf(
        "300 idle clients: korvel status %s\n"
        "50 clients holding 15 MiB partial lines: resident %ld KiB at start, %ld KiB while they "
        "are connected (goal under 100 MiB), %ld KiB 10 s after they closed (goal within 10 MiB "
        "of the start)\n",
        answered ? "answered" : ("did NOT answer: " + status).c_str(), rss_start, rss_held,
        rss_after);
    rt.shutdown(std::chrono::milliseconds(500));
  }
}
BENCHMARK(BM_DaemonUnderHostileIpcClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// `korvel __run` (one runner, the scripted app server as its agent) through
// 320 chat sessions, each a message answered and a close: the daemon's
// anonymous resident memory (RssAnon) after the first 20 (allocator and caches warm) and after
// all 320, so that what 300 closed sessions leave behind shows (goal: within
// 1 MiB). KORVEL_BENCH_CHAT_SESSIONS changes the 300.
void BM_ChatSessionsOpenedAndClosed(benchmark::State& state) {
  const char* v = std::getenv("KORVEL_BENCH_CHAT_SESSIONS");
  const int sessions = v && std::atoi(v) > 0 ? std::atoi(v) : 300;
  constexpr int kWarm = 20;
  for (auto _ : state) {
    testing::TempDir tmp;
    const config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
    Child fake;
    std::string base_url;
    if (const char* e = start_fake_cloud(fake, {"--threads", "4"}, tmp.path(), base_url)) {
      return state.SkipWithError(e);
    }

    async::Runtime rt(2);
    auto cloud = cloud::new_cloud_client(rt.get_executor(), base_url, std::chrono::seconds(30));
    if (!cloud) return state.SkipWithError("no client");
    config::Config config = config::new_config(base_url);
    const std::filesystem::path agent_dir = tmp / "agent";
    std::filesystem::create_directories(agent_dir);
    std::filesystem::create_symlink(KORVEL_FAKE_CODEX_PROGRAM, agent_dir / "codex");
    { std::ofstream(agent_dir / "script") << "serve\n"; }
    if (const char* e = add_runner(rt, *cloud, paths, "chatty", tmp / "work",
                                   (agent_dir / "codex").string(), config)) {
      return state.SkipWithError(e);
    }
    const std::string id = config.runner.back().runner_id.to_string();
    Child daemon;
    if (const char* e = start_daemon(daemon, paths, config, tmp.path())) {
      return state.SkipWithError(e);
    }

    // Waits (bounded) for a post `action` of chat session `session`; the
    // posts are read from `seen` on.
    std::size_t seen = 0;
    auto wait_post = [&](const std::string& session, const std::string& action) {
      for (int i = 0; i < 3000; ++i) {
        auto posts =
            rt.block_on(control(*cloud, "GET", "/__fake/posts?from=" + std::to_string(seen), ""));
        if (posts && posts->is_array()) {
          for (const auto& p : *posts) {
            if (p.value("chat_session_id", "") == session && p.value("action", "") == action) {
              return true;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    auto one_session = [&] {
      const std::string session = util::Uuid::new_v4().to_string();
      nlohmann::json msg{{"type", "chat_user_message"},
                         {"chat_session_id", session},
                         {"message_id", util::Uuid::new_v4().to_string()},
                         {"content", "say hello"}};
      rt.block_on(control(*cloud, "POST", "/__fake/runners/" + id + "/messages",
                          nlohmann::json{{"body", msg}}.dump()));
      if (!wait_post(session, "complete")) return false;
      nlohmann::json close{{"type", "chat_close"}, {"chat_session_id", session}};
      rt.block_on(control(*cloud, "POST", "/__fake/runners/" + id + "/messages",
                          nlohmann::json{{"body", close}}.dump()));
      if (!wait_post(session, "closed")) return false;
      auto all = rt.block_on(control(*cloud, "GET", "/__fake/posts?count=1", ""));
      if (all && all->is_object()) seen = all->value("count", seen);
      return true;
    };
    for (int i = 0; i < kWarm; ++i) {
      if (!one_session()) return state.SkipWithError("a warm-up chat was not answered");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Anonymous memory: the heap, without the program's own pages, which a
    // loaded machine may take back and read again at any time.
    const long rss_warm = proc_kib(daemon.pid, "status", "RssAnon");
    for (int i = 0; i < sessions; ++i) {
      if (!one_session()) return state.SkipWithError("a chat was not answered");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss_after = proc_kib(daemon.pid, "status", "RssAnon");
    state.counters["rss_warm_kib"] = static_cast<double>(rss_warm);
    state.counters["rss_after_kib"] = static_cast<double>(rss_after);
    std::printf(
        "%d chat sessions opened, answered and closed: anonymous resident %ld KiB after %d, %ld "
        "KiB after all (%+ld KiB; goal within 1024 KiB)\n",
        sessions, rss_warm, kWarm, rss_after, rss_after - rss_warm);
    rt.shutdown(std::chrono::milliseconds(500));
  }
}
BENCHMARK(BM_ChatSessionsOpenedAndClosed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvel::daemon

BENCHMARK_MAIN();
