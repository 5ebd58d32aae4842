// Throughput of small loopback GETs through the shared client, beside a blocking
// curl_easy loop in the same run, and the resident memory of 200 idle long polls.
//
// The HTTP server runs in a child process (forked before any thread exists), so
// the memory figures are the client's alone and the server's threads do not
// share the benchmark's process.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/http/client.h"
#include "platform/http/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace korvel::http;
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

// Requests per second of the blocking loop, which runs first: the client's
// figures are printed against it.
double g_curl_easy_rate = 0;

double requests_per_second(const benchmark::State& state,
                           std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() > 0 ? static_cast<double>(state.iterations()) * kBatch / took.count() : 0;
}

// The reference: one easy handle reused (so its connection is too), blocking.
void BM_CurlEasyLoop(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string body;
  std::string u = url("/small");
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) {
        static_cast<std::string*>(p)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      body.clear();
      if (curl_easy_perform(h) != CURLE_OK || body != "ok") {
        state.SkipWithError("curl_easy_perform failed");
        break;
      }
    }
  }
  g_curl_easy_rate = requests_per_second(state, start);
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CurlEasyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// One worker of a batch: `share` sequential requests.
asio::awaitable<void> batch_worker(Client c, int share, std::shared_ptr<std::atomic<int>> failures,
                                   std::shared_ptr<std::atomic<int>> left,
                                   std::shared_ptr<asio::steady_timer> done) {
  for (int i = 0; i < share; ++i) {
    auto r = co_await c.send(Request::get(url("/small")));
    if (!r.ok() || r->body != "ok") ++*failures;
  }
  if (--*left == 0) done->cancel();
}

// kBatch requests spread over `concurrency` coroutines; yields the failures.
asio::awaitable<int> one_batch(testing::Loop* loop, Client c, int concurrency) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(concurrency);
  auto done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   std::chrono::steady_clock::time_point::max());
  for (int w = 0; w < concurrency; ++w) {
    int share = kBatch / concurrency + (w < kBatch % concurrency ? 1 : 0);
    asio::co_spawn(asio::make_strand(loop->context()), batch_worker(c, share, failures, left, done),
                   asio::detached);
  }
  boost::system::error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return failures->load();
}

asio::awaitable<void> long_poll(Client c, std::shared_ptr<std::atomic<int>> finished) {
  auto r = co_await c.send(Request::get(url("/hold")).with_timeout(120s));
  if (r.ok()) ++*finished;
}

// Our client: `state.range(0)` coroutines, each sending its share of the batch
// one after the other, on a loop with `state.range(1)` worker threads.
void BM_Client(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  testing::Loop loop(static_cast<int>(state.range(1)));
  auto client = Client::create(loop.executor());
  if (!client.ok()) {
    state.SkipWithError("cannot create the client");
    return;
  }
  Client c = *client;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (loop.run(one_batch(&loop, c, concurrency)) != 0) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  const double rate = requests_per_second(state, start);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (g_curl_easy_rate > 0) {
    state.counters["vs_curl_easy"] = rate / g_curl_easy_rate;
    std::printf(
        "client, %d at a time on %d threads: %.0f requests/s; curl_easy loop %.0f/s; ratio %.2f\n",
        concurrency, static_cast<int>(state.range(1)), rate, g_curl_easy_rate,
        rate / g_curl_easy_rate);
  }
}
BENCHMARK(BM_Client)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
