// A measurement, not a test (timings are never asserted): how long after a
// long outage each runner's first poll reaches the cloud. Three runners'
// daemon as a process against the fake cloud; every runner request is refused
// (503) for 130 s, past their access tokens' lifetime, so the return needs a
// refresh, a session open and then the poll. Run by hand, with
// --gtest_also_run_disabled_tests and a filter naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(OutageReturnMeasurement, DISABLED_TheFirstPollAfterALongOutage) {
  testing::FakeCloudOptions options;
  options.poll_hold = 25s;
  options.access_token_ttl = 60s;
  testing::FakeCloud cloud(options);
  ASSERT_TRUE(cloud.start().ok());
  test::DaemonDirs dirs;
  std::vector<config::RunnerConfig> runners;
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    runners.push_back(test::enrolled_runner(cloud, dirs.paths, name));
    ids.push_back(runners.back().runner_id.to_string());
  }
  test::save(dirs.paths, test::config_for(cloud.base_url(), runners));
  DaemonProcess daemon(dirs, {"__run"});
  auto all_open = [&] {
    for (const auto& id : ids) {
      const auto v = cloud.runner(id);
      if (!v || !v->session_id) return false;
    }
    return true;
  };
  ASSERT_TRUE(cloud.wait_until(all_open, 30s)) << daemon.log();

  const testing::Endpoint runner_side[] = {
      testing::Endpoint::RunnerSessionOpen,  testing::Endpoint::RunnerPoll,
      testing::Endpoint::RunnerSessionClose, testing::Endpoint::RunnerRefresh,
      testing::Endpoint::RunAction,          testing::Endpoint::RunEvents};
  for (testing::Endpoint e : runner_side) cloud.set_fault(e, testing::Fault::server_error(503));
  std::this_thread::sleep_for(130s);
  const auto back = std::chrono::system_clock::now();
  cloud.clear_faults();

  // The first poll of each runner that arrived after the cloud came back.
  auto first_poll = [&](const std::string& id) -> std::optional<std::chrono::milliseconds> {
    for (const auto& r : cloud.requests()) {
      if (r.endpoint != testing::Endpoint::RunnerPoll || r.time < back) continue;
      if (r.path.find(id) == std::string::npos) continue;
      return std::chrono::duration_cast<std::chrono::milliseconds>(r.time - back);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(cloud.wait_until(
      [&] {
        for (const auto& id : ids) {
          if (!first_poll(id)) return false;
        }
        return true;
      },
      120s))
      << daemon.log();
  for (const auto& id : ids) {
    std::printf("runner %s: first poll %lld ms after the cloud was back\n", id.c_str(),
                static_cast<long long>(first_poll(id)->count()));
  }
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

}  // namespace
}  // namespace korvel::daemon
