// The server's cost over a real socket: the status_get round trip beside a
// bare line echo on the same kind of socket (the floor any request pays), and
// how long one status change takes to reach 100 subscribers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ipc/client.h"
#include "ipc/server_test_util.h"

namespace korvel::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeHandlers;
using testing::run;
using testing::TestServer;

constexpr int kSamples = 5000;
constexpr int kSubscribers = 100;

void report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

async::awaitable<void> echo_connection(platform::LocalStream stream) {
  for (;;) {
    auto line = co_await stream.read_line();
    if (!line.ok() || !*line) co_return;
    if (!(co_await stream.write_line(**line)).ok()) co_return;
  }
}

async::awaitable<void> echo_server(platform::LocalListener listener) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await listener.accept();
    if (!s.ok()) co_return;
    async::spawn(ex, echo_connection(std::move(s).value()));
  }
}

void BM_LineEcho(benchmark::State& state) {
  async::Runtime rt(2);
  auto endpoint = testing::unique_endpoint("bench-echo");
  auto listener = ipc_listen(rt.get_executor(), endpoint);
  if (!listener.ok()) return state.SkipWithError(listener.error().full().c_str());
  auto task = rt.spawn(echo_server(std::move(listener).value()));
  auto conn = run(rt, ipc_connect(rt.get_executor(), endpoint));
  if (!conn.ok()) return state.SkipWithError(conn.error().full().c_str());
  // The same bytes a status_get request carries.
  const std::string line = R"({"method":"status_get"})";
  auto round_trips = [&]() -> async::awaitable<std::vector<double>> {
    std::vector<double> us;
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      (void)co_await conn->stream().write_line(line);
      (void)co_await conn->stream().read_line();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return us;
  };
  for (auto _ : state) report(state, run(rt, round_trips()));
  task.cancel();
}
BENCHMARK(BM_LineEcho)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusGetRoundTrip(benchmark::State& state) {
  async::Runtime rt(2);
  auto handlers = std::make_shared<FakeHandlers>();
  TestServer server(rt, handlers);
  IpcConnection conn = server.connect();
  auto round_trips = [&]() -> async::awaitable<std::vector<double>> {
    std::vector<double> us;
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      auto reply = co_await ipc_call(conn, request::StatusGet{});
      benchmark::DoNotOptimize(reply);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return us;
  };
  for (auto _ : state) report(state, run(rt, round_trips()));
}
BENCHMARK(BM_StatusGetRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both in one run, samples interleaved so that both see the same machine
// load: the status_get round trip beside the bare echo, and their ratio.
void BM_StatusGetBesideEcho(benchmark::State& state) {
  async::Runtime rt(2);
  auto endpoint = testing::unique_endpoint("bench-echo2");
  auto listener = ipc_listen(rt.get_executor(), endpoint);
  if (!listener.ok()) return state.SkipWithError(listener.error().full().c_str());
  auto echo_task = rt.spawn(echo_server(std::move(listener).value()));
  auto echo = run(rt, ipc_connect(rt.get_executor(), endpoint));
  if (!echo.ok()) return state.SkipWithError(echo.error().full().c_str());
  auto handlers = std::make_shared<FakeHandlers>();
  TestServer server(rt, handlers);
  IpcConnection conn = server.connect();
  const std::string line = R"({"method":"status_get"})";
  auto samples = [&]() -> async::awaitable<std::pair<std::vector<double>, std::vector<double>>> {
    std::vector<double> bare, status;
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      (void)co_await echo->stream().write_line(line);
      (void)co_await echo->stream().read_line();
      auto t1 = Clock::now();
      auto reply = co_await ipc_call(conn, request::StatusGet{});
      benchmark::DoNotOptimize(reply);
      auto t2 = Clock::now();
      bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      status.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    co_return std::pair{std::move(bare), std::move(status)};
  };
  for (auto _ : state) {
    auto [bare, status] = run(rt, samples());
    std::sort(bare.begin(), bare.end());
    std::sort(status.begin(), status.end());
    const double bare_median = bare[bare.size() / 2];
    const double status_median = status[status.size() / 2];
    const double bare_p99 = bare[bare.size() * 99 / 100];
    const double status_p99 = status[status.size() * 99 / 100];
    state.counters["echo_median_us"] = bare_median;
    state.counters["echo_p99_us"] = bare_p99;
    state.counters["status_median_us"] = status_median;
    state.counters["status_p99_us"] = status_p99;
    state.counters["ratio_median"] = status_median / bare_median;
    std::printf(
        "status_get: median %.1f us, p99 %.1f us; bare echo: median %.1f us, p99 %.1f us; "
        "ratio %.2fx (median), %.2fx (p99)\n",
        status_median, status_p99, bare_median, bare_p99, status_median / bare_median,
        status_p99 / bare_p99);
  }
  echo_task.cancel();
}
BENCHMARK(BM_StatusGetBesideEcho)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each sample: one publish, until every subscriber has read the delta.
void BM_ChangeReaches100Subscribers(benchmark::State& state) {
  async::Runtime rt(4);
  auto handlers = std::make_shared<FakeHandlers>();
  TestServer server(rt, handlers, IpcServerOptions{.max_connections = 256});
  std::vector<IpcConnection> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(server.connect());
    auto start = [&c = subs.back()]() -> async::awaitable<bool> {
      if (!(co_await c.stream().write_line(R"({"method":"status_subscribe"})")).ok())
        co_return false;
      auto first = co_await c.stream().read_line();
      co_return first.ok() && first->has_value();
    };
    if (!run(rt, start())) return state.SkipWithError("subscriber did not start");
  }
  auto read_until = [](IpcConnection& c, std::uint64_t version) -> async::awaitable<bool> {
    for (;;) {
      auto line = co_await c.stream().read_line();
      if (!line.ok() || !*line) co_return false;
      auto r = deserialize_response(**line);
      if (!r.ok()) co_return false;
      if (auto* d = std::get_if<response::StatusDelta>(&*r)) {
        if (d->snapshot.daemon.uptime_secs >= version) co_return true;
      }
    }
  };
  std::vector<double> us;
  for (auto _ : state) {
    for (int sample = 0; sample < 200; ++sample) {
      const std::uint64_t next = handlers->version() + 1;
      auto t0 = Clock::now();
      handlers->publish();
      std::vector<async::awaitable<bool>> reads;
      for (auto& c : subs) reads.push_back(read_until(c, next));
      run(rt, async::join_all(std::move(reads)));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report(state, us);
}
BENCHMARK(BM_ChangeReaches100Subscribers)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::ipc

BENCHMARK_MAIN();
