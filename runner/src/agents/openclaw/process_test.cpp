// The acpx output reader over a real pipe.
#include "agents/openclaw/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agents/core/hostile_lines.h"
#include "platform/process/child.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"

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
// On Windows the bytes come from the scripted ACP fake, through the pipe of
// its standard output.
ReadBack read_through(const std::string& bytes) {
#ifdef _WIN32
  testing::TempDir dir;
  std::string hex;
  for (unsigned char c : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  testing::write_file(dir / "script", "out_hex " + hex + "\n");
#else
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write");
  }
  ::close(fds[1]);
#endif
  util::log::CaptureSink logs;
  async::Runtime rt{1};
  ReadBack out;
  auto body = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::channel<agent::AcpMessage>(128);
#ifdef _WIN32
    platform::Command fake(util::path_to_utf8(testing::built_fake(FAKE_ACP)));
    fake.arg("--fake-script").arg(util::path_to_utf8(dir / "script"));
    fake.set_stdin(platform::Stdio::null()).set_stdout(platform::Stdio::piped());
    auto child = platform::spawn(fake, ex);
    if (!child.ok()) throw std::runtime_error(child.error().full());
    platform::PipeReader reader = std::move(*child->take_stdout());
#else
    platform::PipeReader reader(ex, fds[0]);
#endif
    auto task = async::spawn(ex, acpx_stdout_reader(std::move(reader), std::move(tx)));
    while (auto f = co_await rx.recv()) out.frames.push_back(std::move(*f));
#ifdef _WIN32
    (void)co_await child->wait();
#endif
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
