// The acpx output reader over a real pipe.
#include "agents/openclaw/process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agents/core/hostile_lines.h"
#include "testing/support/native_pipe.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::openclaw {
namespace {
namespace process_t {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

struct ReadBack {
  std::vector<agent::AcpMessage> frames;
  std::vector<std::string> warnings;
};

// Feeds `bytes` through a pipe into the reader and collects what it queued.
ReadBack read_through(const std::string& bytes) {
  auto pipe = testing::make_native_pipe();
  testing::write_native(pipe.write_end, bytes);
  testing::close_native(pipe.write_end);
  util::log::CaptureSink logs;
  async::Runtime rt{1};
  ReadBack out;
  auto body = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::channel<agent::AcpMessage>(128);
    platform::PipeReader reader(ex, pipe.read_end);
    auto task = async::spawn(ex, acpx_stdout_reader(std::move(reader), std::move(tx)));
    while (auto f = co_await rx.recv()) out.frames.push_back(std::move(*f));
    co_return co_await task.join();
  };
  auto r = rt.block_on(async::with_timeout(body(), 60s, async::RealClock::instance()));
  if (!r || !*r) throw std::runtime_error("reader did not finish");
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.target, "korvel::openclaw::process");
    EXPECT_EQ(rec.level, util::log::Level::kWarn);
    out.warnings.push_back(rec.message);
  }
  return out;
}

Json as_json(const agent::AcpMessage& m) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, agent::AcpNotification>) {
          return {{"notification", v.method}, {"params", v.params}};
        } else if constexpr (std::is_same_v<V, agent::AcpError>) {
          return {{"error", v.error}};
        } else if constexpr (std::is_same_v<V, agent::AcpResponse>) {
          return {{"result", v.result}};
        } else {
          return {{"other", v.frame}};
        }
      },
      m);
}

TEST(AcpxStdoutReader, ClassifiesEachLine) {
  auto got = read_through(
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s\"}}\n"
      "\n   \t\r\n"
      "  {\"id\":3,\"method\":\"session/request_permission\"}  \r\n"
      "{\"method\":7,\"result\":{\"stopReason\":\"end_turn\"}}\n"
      "{\"error\":null,\"result\":1}\n"
      "42\n"
      "{\"result\":{}} trailing\n"
      "not json\n"
      "[1,2]");  // a last line without a line feed counts
  std::vector<Json> frames;
  for (const auto& f : got.frames) frames.push_back(as_json(f));
  EXPECT_EQ(frames,
            (std::vector<Json>{
                Json::parse(R"({"notification":"session/update","params":{"sessionId":"s"}})"),
                Json::parse(R"({"notification":"session/request_permission","params":null})"),
                Json::parse(R"({"result":{"stopReason":"end_turn"}})"),
                Json::parse(R"({"error":null})"),
                Json::parse(R"({"other":42})"),
                Json::parse(R"({"other":[1,2]})"),
            }));
  ASSERT_EQ(got.warnings.size(), 2u);
  EXPECT_TRUE(got.warnings[0].starts_with("acpx emitted unparsable ACP NDJSON ("));
  EXPECT_TRUE(got.warnings[0].ends_with("): {\"result\":{}} trailing"));
  EXPECT_TRUE(got.warnings[1].ends_with("): not json"));
}

TEST(AcpxStdoutReader, InvalidUtf8CostsOnlyItsLine) {
  auto got = read_through("{\"result\":1}\n{\"result\":\"\xff\"}\n{\"result\":2}\n");
  ASSERT_EQ(got.frames.size(), 2u);
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_TRUE(got.warnings[0].starts_with(
      "acpx emitted unparsable ACP NDJSON (invalid UTF-8 at byte 11 of 14): "))
      << got.warnings[0];
}

TEST(AcpxStdoutReader, HostileLinesCostOnlyThemselves) {
  for (const auto& line : agent::test::hostile_lines()) {
    auto got = read_through("{\"result\":1}\n" + line.bytes + "\n{\"result\":2}\n");
    EXPECT_EQ(got.frames.size(), 2u) << line.name;
    EXPECT_EQ(got.warnings.size(), 1u) << line.name;
  }
}

}  // namespace process_t
}  // namespace
}  // namespace korvel::openclaw
