// Throughput of small loopback GETs through the shared client, beside a blocking
// curl_easy loop taking turns with it in the same run; the same GETs written by
// hand on the runtime, the most any client waiting on its reactor can reach; and
// the resident memory of 200 idle long polls.
//
// The HTTP server runs in a child process (forked before any thread exists), so
// the memory figures are the client's alone and the server's threads do not
// share the benchmark's process.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/http/client.h"
#include "platform/http/test_support.h"
#include "util/async/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace korvel::platform::http;
using namespace std::chrono_literals;

constexpr int kBatch = 100;  // requests per benchmark iteration
constexpr int kPolls = 200;

int g_port = 0;
pid_t g_server = -1;

std::string url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(g_port) + path;
}

// --- the server child ----------------------------------------------------------

[[noreturn]] void serve(int report_fd) {
  testing::HttpServer server(kPolls + 64);
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  int releases = 0;  // each /release answers the polls held until then
  server->set_keep_alive_timeout(60);
  // A cloud keeps a connection for many requests; the library's default of five
  // would make every fifth request of both sides a new connection.
  server->set_keep_alive_max_count(1000000);
  server->Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server->Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++holding;
    int seen = releases;
    cv.wait_for(lock, 120s, [&] { return releases != seen; });
    --holding;
    res.set_content("done", "text/plain");
  });
  server->Get("/holding", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    res.set_content(std::to_string(holding), "text/plain");
  });
  server->Get("/release", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    ++releases;
    cv.notify_all();
    res.set_content("released", "text/plain");
  });
  server.start();
  int port = server.port();
  (void)!::write(report_fd, &port, sizeof port);
  ::close(report_fd);
  for (;;) ::pause();  // until the parent's SIGTERM
}

void start_server() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  g_server = ::fork();
  if (g_server == 0) {
    ::close(fds[0]);
    serve(fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &g_port, sizeof g_port) != sizeof g_port) std::abort();
  ::close(fds[0]);
}

void stop_server() {
  if (g_server > 0) {
    ::kill(g_server, SIGTERM);
    ::waitpid(g_server, nullptr, 0);
  }
}

// A blocking GET with a fresh easy handle (setup only, for control requests).
std::string easy_get(const std::string& u) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) {
        static_cast<std::string*>(p)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// --- benchmarks ------------------------------------------------------------------

struct ProcessUsage {
  double cpu_seconds = 0;
  long context_switches = 0;  // voluntary and not, of every thread
};

ProcessUsage process_usage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

// The reference: one easy handle reused (so its connection is too), blocking.
class EasyLoop {
 public:
  EasyLoop() : handle_(curl_easy_init()), url_(url("/small")) {
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        handle_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) {
          static_cast<std::string*>(p)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
  }
  ~EasyLoop() { curl_easy_cleanup(handle_); }
  EasyLoop(const EasyLoop&) = delete;
  EasyLoop& operator=(const EasyLoop&) = delete;

  // kBatch requests one after the other; false when one failed.
  bool batch() {
    for (int i = 0; i < kBatch; ++i) {
      body_.clear();
      if (curl_easy_perform(handle_) != CURLE_OK || body_ != "ok") return false;
    }
    return true;
  }

 private:
  CURL* handle_;
  std::string url_;
  std::string body_;
};

// `share` sequential requests; yields the failures.
asio::awaitable<int> sequential_requests(Client c, int share) {
  int failures = 0;
  for (int i = 0; i < share; ++i) {
    auto r = co_await c.send(Request::get(url("/small")));
    if (!r.ok() || r->body != "ok") ++failures;
  }
  co_return failures;
}

// kBatch requests spread over `concurrency` tasks, each sending its share one
// after the other; yields the failures.
asio::awaitable<int> one_batch(Client c, int concurrency) {
  if (concurrency == 1) co_return co_await sequential_requests(c, kBatch);
  auto ex = co_await asio::this_coro::executor;
  std::vector<korvel::async::TaskHandle<int>> workers;
  for (int w = 0; w < concurrency; ++w) {
    int share = kBatch / concurrency + (w < kBatch % concurrency ? 1 : 0);
    workers.push_back(korvel::async::spawn(ex, sequential_requests(c, share)));
  }
  int failures = 0;
  for (auto& w : workers) {
    std::optional<int> f = co_await w.join();
    failures += f.value_or(1);
  }
  co_return failures;
}

// Wall and CPU time, and context switches, spent by one side of the comparison.
// A thread handing work to another shows as context switches: the figure that
// tells hops apart from slow code.
struct Side {
  double seconds = 0;
  double cpu_seconds = 0;
  long context_switches = 0;
  long requests = 0;

  template <typename F>
  bool measure(F&& batch) {
    const ProcessUsage before = process_usage();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = batch();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessUsage after = process_usage();
    cpu_seconds += after.cpu_seconds - before.cpu_seconds;
    context_switches += after.context_switches - before.context_switches;
    requests += kBatch;
    return ok;
  }
  double rate() const { return seconds > 0 ? requests / seconds : 0; }
  double cpu_us_per_request() const { return requests > 0 ? cpu_seconds * 1e6 / requests : 0; }
  double switches_per_request() const {
    return requests > 0 ? static_cast<double>(context_switches) / requests : 0;
  }
};

// Our side against the blocking loop, batch by batch, each going first every
// other time, so both see the same load on a shared machine; the ratios are the
// figures to compare, not the absolute rates.
template <typename F>
void compare_with_easy_loop(benchmark::State& state, int warm_up_batches, F&& our_batch) {
  EasyLoop easy;
  // Both open their connections before the clock runs: ours one per worker,
  // as each batch's task is dealt to the next worker and requests through
  // that worker's own engine.
  bool warm = easy.batch();
  for (int i = 0; warm && i < warm_up_batches; ++i) warm = our_batch();
  if (!warm) {
    state.SkipWithError("a warm-up request failed");
    return;
  }
  Side ours, reference;
  bool ours_first = false;
  for (auto _ : state) {
    bool ok = ours_first
                  ? ours.measure(our_batch) && reference.measure([&] { return easy.batch(); })
                  : reference.measure([&] { return easy.batch(); }) && ours.measure(our_batch);
    ours_first = !ours_first;
    if (!ok) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(ours.requests + reference.requests);
  state.counters["client_rps"] = ours.rate();
  state.counters["curl_easy_rps"] = reference.rate();
  state.counters["vs_curl_easy"] = reference.rate() > 0 ? ours.rate() / reference.rate() : 0;
  state.counters["client_cpu_us"] = ours.cpu_us_per_request();
  state.counters["curl_easy_cpu_us"] = reference.cpu_us_per_request();
  state.counters["client_csw"] = ours.switches_per_request();
  state.counters["curl_easy_csw"] = reference.switches_per_request();
}

// Our client on the daemon's kind of runtime (`state.range(1)` worker threads,
// every task on its own strand), `state.range(0)` requests at a time, against
// the blocking loop. The CPU figures are the whole process's (the server runs
// in its own) per request.
void BM_ClientVsCurlEasy(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  korvel::async::Runtime rt(static_cast<std::size_t>(state.range(1)));
  auto client = Client::create(rt.get_executor());
  if (!client.ok()) {
    state.SkipWithError("cannot create the client");
    return;
  }
  Client c = *client;
  compare_with_easy_loop(state, static_cast<int>(rt.thread_count()),
                         [&] { return rt.block_on(one_batch(c, concurrency)) == 0; });
}
BENCHMARK(BM_ClientVsCurlEasy)
    ->ArgNames({"at_a_time", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Args({16, 8})
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same GET written and read by hand on one kept-alive socket: no curl, no
// engine, only the runtime's reactor and strands. What this reaches against the
// blocking loop bounds what any client waiting through the runtime can reach.
// Each batch's task opens its own socket, as a task makes the objects it waits
// on: the runtime runs one io_context per worker, and a socket of another
// worker's context would make every wait cross to that thread and back.
class HandLoop {
 public:
  explicit HandLoop(korvel::async::Runtime& rt) : rt_(rt) {}

  bool batch() { return rt_.block_on(round_trips()) == 0; }

 private:
  asio::awaitable<int> round_trips() {
    using asio::use_awaitable;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(g_port)},
        use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    const std::string request = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int failures = 0;
    for (int i = 0; i < kBatch; ++i) {
      co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
      buffer_.clear();
      const std::size_t head = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer_), "\r\n\r\n", use_awaitable);
      // The server's reply to /small: a Content-Length of 2 and "ok".
      const std::size_t want = head + 2;
      if (buffer_.size() < want) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer_),
                                  asio::transfer_exactly(want - buffer_.size()), use_awaitable);
      }
      if (buffer_.compare(head, std::string::npos, "ok") != 0) ++failures;
    }
    co_return failures;
  }

  korvel::async::Runtime& rt_;
  std::string buffer_;
};

void BM_HandLoopVsCurlEasy(benchmark::State& state) {
  korvel::async::Runtime rt(static_cast<std::size_t>(state.range(0)));
  {
    HandLoop hand(rt);
    compare_with_easy_loop(state, static_cast<int>(rt.thread_count()),
                           [&] { return hand.batch(); });
  }
}
BENCHMARK(BM_HandLoopVsCurlEasy)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<void> long_poll(Client c, std::shared_ptr<std::atomic<int>> finished) {
  auto r = co_await c.send(Request::get(url("/hold")).with_timeout(120s));
  if (r.ok()) ++*finished;
}

// Resident memory of 200 long polls in flight and idle on one client.
void BM_IdleLongPolls(benchmark::State& state) {
  for (auto _ : state) {
    testing::Loop loop(4);
    auto client = Client::create(loop.executor());
    if (!client.ok()) {
      state.SkipWithError("cannot create the client");
      return;
    }
    Client c = *client;
    // Warm up curl, the loop and the allocator before the baseline.
    (void)loop.run(c.send(Request::get(url("/small"))));
    long before = resident_kib();

    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kPolls; ++i) {
      asio::co_spawn(asio::make_strand(loop.context()), long_poll(c, finished), asio::detached);
    }
    auto until = std::chrono::steady_clock::now() + 60s;
    while (easy_get(url("/holding")) != std::to_string(kPolls) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // let every wait settle
    long during = resident_kib();
    state.counters["polls_in_flight"] = static_cast<double>(c.in_flight());
    state.counters["rss_delta_KiB"] = static_cast<double>(during - before);
    state.counters["KiB_per_poll"] = static_cast<double>(during - before) / kPolls;

    easy_get(url("/release"));
    while (finished->load() < kPolls && std::chrono::steady_clock::now() < until + 30s) {
      std::this_thread::sleep_for(10ms);
    }
    if (finished->load() != kPolls) state.SkipWithError("not every long poll completed");
  }
}
BENCHMARK(BM_IdleLongPolls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_server();  // before any thread of ours exists
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_server();
  return 0;
}
