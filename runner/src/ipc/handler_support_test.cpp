#include "ipc/handler_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ipc {
namespace {

struct Named {
  std::string name;
  int id = 0;
};

TEST(HandlerSupportTest, RunnerSelectionMatchesExactNamesOnly) {
  const std::vector<Named> registered = {{"zeta", 1}, {"Alpha", 2}, {"beta", 3}};
  struct Case {
    std::vector<Named> handles;
    std::string name;
    std::string outcome;  // the chosen id, or the failure
  };
  const std::vector<Case> cases = {
      {registered, "beta", "3"},
      {registered, "Beta", "no runner named Beta; configured: [Alpha, beta, zeta]"},
      {registered, "alpha", "no runner named alpha; configured: [Alpha, beta, zeta]"},
      {{}, "x", "no runner named x; configured: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = select_target_runner(c.handles, c.name);
    EXPECT_EQ(got.ok() ? std::to_string(got->id) : got.error().message(), c.outcome);
  }
  auto all = candidate_runners(registered, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  auto one = candidate_runners(registered, std::string("zeta"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, 1);
  EXPECT_FALSE(candidate_runners(registered, std::string("nope")).ok());
}

RunSummary run_at(std::int64_t secs, std::string status) {
  RunSummary r;
  r.run_id = util::Uuid::new_v4();
  r.started_at = util::Timestamp::from_unix(secs, 0);
  r.status = std::move(status);
  return r;
}

TEST(HandlerSupportTest, NewestRunsSortStablyAndCut) {
  std::vector<RunSummary> merged = {run_at(10, "a"), run_at(30, "b"), run_at(20, "c"),
                                    run_at(30, "d"), run_at(5, "e")};
  auto statuses = [](const std::vector<RunSummary>& runs) {
    std::string s;
    for (const auto& r : runs) s += r.status;
    return s;
  };
  EXPECT_EQ(statuses(newest_runs(merged, 100)), "bdcae");
  EXPECT_EQ(statuses(newest_runs(merged, 2)), "bd");
  EXPECT_EQ(statuses(newest_runs(merged, 0)), "");
}

config::RunnerConfig runner_named(std::string name, std::string dir) {
  config::RunnerConfig r;
  r.name = std::move(name);
  r.runner_id = util::Uuid::new_v4();
  r.project_slug = "proj";
  r.workspace.working_dir = std::move(dir);
  return r;
}

TEST(HandlerSupportTest, ActivationChecksTheFileAgainstTheDaemonIdentity) {
  config::Config base = config::new_config("https://cloud.test");
  base.daemon.dev_machine_id = util::Uuid::new_v4();
  base.cli.emplace();
  base.cli->token = "tok";
  base.runner = {runner_named("one", "/w/one"), runner_named("two", "/w/two")};
  const DaemonIdentity started = DaemonIdentity::of(base);

  constexpr std::string_view kChanged =
      "daemon identity changed; restart before activating a runner";
  struct Case {
    std::string what;
    std::function<void(config::Config&)> edit;
    std::string name;
    std::string outcome;  // the activated runner's name, or the failure
  };
  const std::vector<Case> cases = {
      {"appended runner",
       [](config::Config& c) { c.runner.push_back(runner_named("three", "/w/3")); }, "three",
       "three"},
      {"cloud url", [](config::Config& c) { c.daemon.cloud_url += "/"; }, "one",
       std::string(kChanged)},
      {"machine id", [](config::Config& c) { c.daemon.dev_machine_id.reset(); }, "one",
       std::string(kChanged)},
      {"token removed", [](config::Config& c) { c.cli->token.reset(); }, "one",
       std::string(kChanged)},
      {"cli table removed", [](config::Config& c) { c.cli.reset(); }, "one", std::string(kChanged)},
      {"other letter case", [](config::Config&) {}, "One", "no configured runner named One"},
      {"invalid file", [](config::Config& c) { c.runner[1].name = "one"; }, "one",
       "invalid config: configuration error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config loaded = base;
    c.edit(loaded);
    auto got = runner_to_activate(loaded, started, c.name);
    const std::string text = got.ok() ? got->name : got.error().message();
    EXPECT_TRUE(text.starts_with(c.outcome)) << text;
  }
}

TEST(HandlerSupportTest, HistoryBudgetKeepsWhatFitsInOneLine) {
  HistoryBudget budget(64);
  const nlohmann::json entry = {{"kind", "lifecycle"}, {"detail", std::string(20, 'x')}};
  int kept = 0;
  for (int i = 0; i < 10; ++i) kept += budget.add(entry);
  auto events = budget.take();
  EXPECT_EQ(static_cast<int>(events.size()), kept);
  EXPECT_EQ(budget.dropped(), 10u - kept);
  EXPECT_LE(nlohmann::json(events).dump().size(), 64u);
  EXPECT_GT(nlohmann::json(events).dump().size() + entry.dump().size() + 1, 64u);
}

}  // namespace
}  // namespace korvel::ipc
