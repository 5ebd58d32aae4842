// 100,000 app-server notification lines through the stdout reader (over a
// real pipe, decoded into frames on the runtime) and the notification
// mapping; and the same lines decoded and mapped in memory. Reports lines per
// second and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/codex/app_server.h"
#include "agents/codex/turn_state.h"
#include "util/async/async.h"

namespace korvel::codex {
namespace {

namespace asio = boost::asio;
constexpr int kLines = 100'000;

// A mix like a busy turn: message deltas, command starts and ends with
// output, token counts, status changes.
std::string make_stream() {
  const std::string kinds[] = {
      R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"t1","itemId":"m1","delta":"Running the test suite now \u2014 "}})",
      R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"th-1","item":{"type":"commandExecution","id":"c1","status":"inProgress","command":"cargo test --workspace","cwd":"/home/dev/work/repo"}}})",
      R"({"jsonrpc":"2.0","method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"test result: ok. 42 passed; 0 failed; 0 ignored\n"}})",
      R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","status":"completed","exitCode":0,"aggregatedOutput":"ok"}}})",
      R"({"jsonrpc":"2.0","method":"thread/tokenUsage/updated","params":{"usage":{"input_tokens":123456,"output_tokens":7890,"total_tokens":131346}}})",
      R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"status":{"type":"active","activeFlags":[]}}})",
  };
  std::string out;
  for (int i = 0; i < kLines; ++i) {
    out += kinds[i % 6];
    out += '\n';
  }
  return out;
}

const std::string& stream() {
  static const std::string s = make_stream();
  return s;
}

void report(benchmark::State& state, std::uint64_t events) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLines, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["events"] = static_cast<double>(events);
}

void BM_ReaderAndMappingOverPipe(benchmark::State& state) {
  async::Runtime rt(2);
  const std::string& text = stream();
  std::uint64_t events = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread writer([&text, fd = fds[1]] {
      const char* p = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto body = [](int fd) -> asio::awaitable<std::uint64_t> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = async::channel<Incoming>(agent::kFrameChannelCapacity);
      auto reader = async::spawn(ex, run_codex_stdout_reader(platform::PipeReader(ex, fd), tx));
      tx = {};
      CodexTurnState turn;
      std::uint64_t n = 0;
      while (auto frame = co_await rx.recv()) n += map_codex_notification(turn, *frame).size();
      co_await reader.join();
      co_return n;
    };
    events = rt.block_on(body(fds[0]));
    writer.join();
  }
  report(state, events);
}
BENCHMARK(BM_ReaderAndMappingOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAndMapInMemory(benchmark::State& state) {
  const std::string& text = stream();
  std::uint64_t events = 0;
  for (auto _ : state) {
    CodexTurnState turn;
    events = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      auto frame = decode_incoming(std::string_view(text).substr(start, end - start));
      if (frame.ok()) events += map_codex_notification(turn, *frame).size();
      start = end + 1;
    }
    benchmark::DoNotOptimize(events);
  }
  report(state, events);
}
BENCHMARK(BM_DecodeAndMapInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::codex

BENCHMARK_MAIN();
