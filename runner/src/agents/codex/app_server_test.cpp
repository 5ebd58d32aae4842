#include "agents/codex/app_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/core/hostile_lines.h"
#include "testing/support/native_pipe.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::codex {
namespace {
namespace app_server_t {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;
using async::test::run;

// A client record wired to a channel the test feeds and a pipe the test reads
// what the client writes to the app server.
struct Harness {
  explicit Harness(const async::executor& ex) {
    auto [tx, rx] = async::channel<Incoming>(agent::kFrameChannelCapacity);
    frames = std::move(tx);
    server.process.frames = std::move(rx);
    auto pipe = testing::make_native_pipe();
    server.process.handles.stdin_pipe.emplace(ex, pipe.write_end);
    written.emplace(ex, pipe.read_end);
  }
  // Closes the client's end so the test can read all it wrote.
  asio::awaitable<std::vector<std::string>> written_lines() {
    server.process.handles.stdin_pipe.reset();
    std::vector<std::string> out;
    std::string line;
    for (;;) {
      auto r = co_await written->read_line(line, 1 << 20);
      if (!r.ok() || *r == platform::LineRead::kEnd) break;
      out.push_back(line);
    }
    co_return out;
  }
  CodexAppServer server;
  async::Sender<Incoming> frames;
  std::optional<platform::PipeReader> written;
};

Incoming note(const std::string& method) { return Notification{method, Json()}; }

// Writes `text` into a fresh pipe and runs the reader over its read end.
std::vector<Incoming> read_through(async::Runtime& rt, const std::string& text) {
  auto pipe = testing::make_native_pipe();
  testing::write_native(pipe.write_end, text);
  testing::close_native(pipe.write_end);
  auto body = [](testing::NativePipeEnd fd) -> asio::awaitable<std::vector<Incoming>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::channel<Incoming>(agent::kFrameChannelCapacity);
    co_await run_codex_stdout_reader(platform::PipeReader(ex, fd), std::move(tx));
    std::vector<Incoming> out;
    while (auto f = co_await rx.recv()) out.push_back(std::move(*f));
    co_return out;
  };
  return run(rt, body(pipe.read_end));
}

TEST(CodexStdoutReader, LinesWarningsAndEnd) {
  async::Runtime rt(2);
  util::log::CaptureSink logs;
  auto frames = read_through(rt,
                             "  \t \n"
                             "{\"method\":\"a\"}\r\n"
                             "\n"
                             "{\"id\":1} x\n"
                             "{\"id\":null}\n"
                             "   {\"id\":2,\"result\":3}   \n"
                             "{\"method\":\"last\"}");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], note("a"));
  EXPECT_EQ(frames[1], Incoming(Response{2, Json(3), {}}));
  EXPECT_EQ(frames[2], note("last"));
  std::vector<std::string> expected = {
      "WARN korvel::codex::app_server: codex emitted non-JSON line (trailing characters at line "
      "1 column 10): {\"id\":1} x",
      "WARN korvel::codex::app_server: codex emitted non-JSON line (data did not match any "
      "variant of untagged enum Incoming): {\"id\":null}"};
  EXPECT_EQ(logs.lines(), expected);
}

TEST(CodexStdoutReader, InvalidUtf8CostsOnlyItsLine) {
  async::Runtime rt(2);
  util::log::CaptureSink logs;
  auto frames = read_through(rt, "{\"method\":\"a\"}\n{\"method\":\"\xff\"}\n{\"method\":\"b\"}\n");
  EXPECT_EQ(frames, (std::vector<Incoming>{note("a"), note("b")}));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN korvel::codex::app_server: codex emitted non-JSON line "
                                     "(invalid UTF-8 at byte 11 of 14): {\"method\":\"\\xFF\"}"});
}

TEST(CodexStdoutReader, HostileLinesCostOnlyThemselves) {
  async::Runtime rt(2);
  for (const auto& line : agent::test::hostile_lines()) {
    util::log::CaptureSink logs;
    auto frames = read_through(rt, "{\"method\":\"a\"}\n" + line.bytes + "\n{\"method\":\"b\"}\n");
    EXPECT_EQ(frames, (std::vector<Incoming>{note("a"), note("b")})) << line.name;
    EXPECT_EQ(logs.lines().size(), 1u) << line.name;
  }
}

TEST(CodexStdoutReader, FullChannelStopsReading) {
  async::Runtime rt(2);
  auto pipe = testing::make_native_pipe();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"method\":\"m" + std::to_string(i) + "\"}\n";
  testing::write_native(pipe.write_end, text);
  auto body = [](testing::NativePipeEnd fd) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::channel<Incoming>(agent::kFrameChannelCapacity);
    auto reader = async::spawn(ex, run_codex_stdout_reader(platform::PipeReader(ex, fd), tx));
    tx = {};
    auto full = [&rx = rx] { return rx.size() == agent::kFrameChannelCapacity; };
    EXPECT_TRUE(co_await async::test::eventually(full));
    co_await async::test::settle();
    EXPECT_EQ(rx.size(), agent::kFrameChannelCapacity);
    // Taking frames lets the reader go on, in order.
    for (int i = 0; i < 200; ++i) {
      auto f = co_await rx.recv();
      EXPECT_EQ(*f, note("m" + std::to_string(i)));
    }
    reader.cancel();
  };
  run(rt, body(pipe.read_end));
  testing::close_native(pipe.write_end);
}

TEST(CodexAwaitResponse, Outcomes) {
  async::Runtime rt(2);
  struct Case {
    std::vector<Incoming> frames;
    std::string expected;  // "ok:<json>" or "err:<text>"
  };
  const Case cases[] = {
      {{Response{5, Json{{"x", 1}}, {}}}, R"(ok:{"x":1})"},
      {{Response{5, {}, {}}}, "ok:null"},
      {{Response{4, Json(1), {}}, Response{5, Json(2), {}}}, "ok:2"},
      {{Response{5, Json(1), RpcError{-32000, "busy", Json(1)}}},
       "err:codex rpc error -32000: busy"},
      // A request from the server with our id is not our answer.
      {{ServerRequest{Json(5), "execCommand", Json()}, Response{5, Json("real"), {}}},
       R"(ok:"real")"},
      {{note("a")}, "err:codex stdout closed while awaiting response"},
  };
  for (const auto& c : cases) {
    auto body = [&c]() -> asio::awaitable<std::string> {
      Harness h(co_await asio::this_coro::executor);
      for (const auto& f : c.frames)
        EXPECT_EQ(h.frames.try_send(Incoming(f)), async::SendStatus::sent);
      h.frames = {};
      auto r = co_await codex_await_response(h.server, 5, 30s);
      co_return r.ok() ? "ok:" + r->dump() : "err:" + r.error().full();
    };
    EXPECT_EQ(run(rt, body()), c.expected);
  }
}

TEST(CodexAwaitResponse, BacklogAndRefusedRequests) {
  async::Runtime rt(2);
  auto body = []() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const Incoming approval = ServerRequest{Json(11), "item/fileChange/requestApproval", Json()};
    const Incoming sent[] = {note("n1"),
                             Response{9, Json(1), {}},
                             note("n2"),
                             approval,
                             ServerRequest{Json("q"), "execCommand", Json()},
                             note("n3"),
                             Response{3, Json("done"), {}},
                             note("after")};
    for (const auto& f : sent) h.frames.try_send(Incoming(f));
    auto r = co_await codex_await_response(h.server, 3, 15s);
    EXPECT_TRUE(r.ok());
    std::vector<Incoming> backlog(h.server.backlog.begin(), h.server.backlog.end());
    EXPECT_EQ(backlog, (std::vector<Incoming>{note("n1"), note("n2"), approval, note("n3")}));

    // The pump takes the backlog first, then the channel, then sees the end.
    h.frames.try_send(ServerRequest{Json(12), "other/request", Json()});
    h.frames = {};
    std::vector<Incoming> pumped;
    while (auto f = co_await codex_next_frame(h.server)) pumped.push_back(std::move(*f));
    EXPECT_EQ(pumped.size(), 6u);
    if (pumped.size() != 6u) co_return;
    EXPECT_EQ(pumped[0], note("n1"));
    EXPECT_EQ(pumped[4], note("after"));

    auto lines = co_await h.written_lines();
    std::vector<std::string> expected = {
        R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"method not found: execCommand"}})",
        R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"method not found: other/request"}})"};
    EXPECT_EQ(lines, expected);
  };
  run(rt, body());
}

TEST(CodexAwaitResponse, DeadlineIsNotExtendedByFrames) {
  async::Runtime rt(2);
  async::ManualClock clock;
  async::ScopedClock use(clock);
  auto body = [&clock]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Harness h(ex);
    // A frame every (injected) second.
    auto feed = [&clock](async::Sender<Incoming> tx) -> asio::awaitable<void> {
      for (int i = 0; i < 60; ++i) {
        if (!co_await tx.send(note("tick"))) co_return;
        co_await async::test::settle();
        clock.advance(1s);
      }
    };
    const auto start = clock.now();
    auto feeder = async::spawn(ex, feed(h.frames));
    auto r = co_await codex_await_response(h.server, 1, kInitializeTimeout);
    const auto elapsed = clock.now() - start;
    feeder.cancel();
    EXPECT_FALSE(r.ok());
    if (r.ok()) co_return;
    EXPECT_EQ(r.error().full(), "codex response timed out");
    EXPECT_GE(elapsed, std::chrono::steady_clock::duration(15s));
    EXPECT_LT(elapsed, std::chrono::steady_clock::duration(20s));
    EXPECT_FALSE(h.server.backlog.empty());
  };
  run(rt, body());
}

TEST(CodexWrite, RequestIdsAndClosedInput) {
  async::Runtime rt(2);
  auto body = []() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto first = co_await codex_send_request(h.server, "a", "{}");
    auto second = co_await codex_send_request(h.server, "b", "[]");
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(*second, 2u);
    Status n = co_await codex_send_notification(h.server, "c", "null");
    EXPECT_TRUE(n.ok());
    auto lines = co_await h.written_lines();
    std::vector<std::string> expected = {R"({"jsonrpc":"2.0","id":1,"method":"a","params":{}})",
                                         R"({"jsonrpc":"2.0","id":2,"method":"b","params":[]})",
                                         R"({"jsonrpc":"2.0","method":"c","params":null})"};
    EXPECT_EQ(lines, expected);
    Status closed = co_await codex_write_json_line(h.server.process.handles.stdin_pipe, "{}");
    EXPECT_FALSE(closed.ok());
    if (closed.ok()) co_return;
    EXPECT_EQ(closed.error().full(), "codex stdin closed");
  };
  run(rt, body());
}

}  // namespace app_server_t
}  // namespace
}  // namespace korvel::codex
