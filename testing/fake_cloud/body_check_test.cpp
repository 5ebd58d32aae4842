// The fake refuses bodies a correct runner never writes; these checks decide which.
#include "testing/fake_cloud/body_check.h"

#include <gtest/gtest.h>

namespace korvel::fake_cloud_test {
namespace body_check_test {

using korvel::testing::fake::check_runner_poll;
using korvel::testing::fake::is_runner_time;
using Json = nlohmann::json;

TEST(BodyCheck, RunnerTimes) {
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-01T10:00:00Z", true},        {"2024-05-01T10:00:00.120Z", true},
      {"2024-05-01T10:00:00.000001Z", true}, {"2024-05-01T10:00:00.000000500Z", true},
      {"2024-05-01T10:00:00.5Z", false},     {"2024-05-01T10:00:00+00:00", false},
      {"2024-05-01 10:00:00Z", false},       {"2024-05-01T10:00:00.1234Z", false},
      {"2024-05-01T10:00:00.Z", false},      {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_runner_time(text), ok) << text;
}

TEST(BodyCheck, PollBodies) {
  Json base{
      {"ack", Json::array()},
      {"status", {{"status", "busy"}, {"in_flight_run", nullptr}, {"ts", "2024-05-01T10:00:00Z"}}}};
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", [](Json&) {}, true},
      {"observability members",
       [](Json& b) {
         b["status"]["approvals_pending"] = 0;
         b["status"]["tokens"] = {{"input", 1}, {"output", 2}, {"total", 3}};
         b["status"]["agent_subprocess_alive"] = true;
         b["status"]["free_worktrees"] = 2;
       },
       true},
      {"ack of a number", [](Json& b) { b["ack"] = {1}; }, false},
      {"no ts", [](Json& b) { b["status"].erase("ts"); }, false},
      {"run id not canonical",
       [](Json& b) { b["status"]["in_flight_run"] = "0B7C6A525F374B4E8F6B0C3D3C2C9A11"; }, false},
      {"unknown heartbeat member", [](Json& b) { b["status"]["cpu"] = 1; }, false},
      {"agent pid above 32 bits", [](Json& b) { b["status"]["agent_pid"] = 4294967296ull; }, false},
      {"tokens missing total",
       [](Json& b) {
         b["status"]["tokens"] = {{"input", 1}, {"output", 2}};
       },
       false},
      {"extra top-level member", [](Json& b) { b["heartbeat"] = true; }, false},
  };
  for (const auto& c : cases) {
    Json body = base;
    c.change(body);
    EXPECT_EQ(!check_runner_poll(body).has_value(), c.ok) << c.name;
  }
}

}  // namespace body_check_test
}  // namespace korvel::fake_cloud_test
