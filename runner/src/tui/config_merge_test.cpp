#include "tui/config_merge.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::tui {
namespace {

config::RunnerConfig runner_named(std::string name, std::uint8_t id) {
  config::RunnerConfig r;
  r.name = std::move(name);
  util::Uuid::Bytes b{};
  b[15] = id;
  r.runner_id = util::Uuid(b);
  r.workspace.working_dir = "/w/" + r.name;
  return r;
}

using Change = std::function<void(config::Config&)>;

TEST(ConfigMerge, EditsLandOnWhatIsOnDiskNow) {
  config::Config base;
  base.runner = {runner_named("a", 1), runner_named("b", 2)};
  const Change none = [](config::Config&) {};
  struct Case {
    const char* what;
    Change edit;   // the UI's edit of its draft
    Change other;  // another writer's change on disk meanwhile
    bool conflict;
    Change expect;  // applied to the other writer's result
  } cases[] = {
      {"nothing edited: the other writer's runner stays", none,
       [](config::Config& c) { c.runner.push_back(runner_named("c", 3)); }, false, none},
      {"edit kept, runner added meanwhile kept",
       [](config::Config& c) { c.runner[1].codex.binary = "/x/codex"; },
       [](config::Config& c) { c.runner.push_back(runner_named("c", 3)); }, false,
       [](config::Config& c) { c.runner[1].codex.binary = "/x/codex"; }},
      {"edit of a runner the other writer moved in the list",
       [](config::Config& c) { c.runner[1].approval_policy.auto_approve_network = true; },
       [](config::Config& c) { std::swap(c.runner[0], c.runner[1]); }, false,
       [](config::Config& c) { c.runner[0].approval_policy.auto_approve_network = true; }},
      {"runner removed meanwhile, not edited here: stays removed", none,
       [](config::Config& c) { c.runner.erase(c.runner.begin()); }, false, none},
      {"runner removed meanwhile but edited here",
       [](config::Config& c) { c.runner[0].name = "renamed"; },
       [](config::Config& c) { c.runner.erase(c.runner.begin()); }, true, none},
      {"same field changed to another value",
       [](config::Config& c) { c.daemon.log_level = "warn"; },
       [](config::Config& c) { c.daemon.log_level = "debug"; }, true, none},
      {"same field changed to the same value",
       [](config::Config& c) { c.runner[0].workspace.working_dir = "/n"; },
       [](config::Config& c) { c.runner[0].workspace.working_dir = "/n"; }, false, none},
      {"different fields of one runner",
       [](config::Config& c) { c.runner[0].agent.kind = config::AgentKind::Grok; },
       [](config::Config& c) { c.runner[0].grok.binary = "/g"; }, false,
       [](config::Config& c) { c.runner[0].agent.kind = config::AgentKind::Grok; }},
      {"a model default cleared here",
       [](config::Config& c) { c.runner[0].codex.model_default.reset(); }, none, false,
       [](config::Config& c) { c.runner[0].codex.model_default.reset(); }},
  };
  for (const Case& c : cases) {
    config::Config start = base;
    start.runner[0].codex.model_default = "m";
    config::Config draft = start;
    c.edit(draft);
    config::Config disk = start;
    c.other(disk);
    config::Config expected = disk;
    c.expect(expected);
    config::Config merged = disk;
    Status s = merge_draft_into(merged, draft, start);
    if (c.conflict) {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_TRUE(s.error().message().starts_with(kConflictPrefix)) << s.error().message();
      EXPECT_EQ(merged, disk) << c.what << ": nothing changes";
    } else {
      ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().full();
      EXPECT_EQ(merged, expected) << c.what;
    }
  }
}

TEST(ConfigMerge, WithoutABaseEveryDifferenceIsAnEdit) {
  config::Config disk;
  disk.runner = {runner_named("a", 1)};
  config::Config draft = disk;
  draft.daemon.auto_update = false;
  draft.runner[0].name = "b";
  ASSERT_TRUE(merge_draft_into(disk, draft, std::nullopt).ok());
  EXPECT_EQ(disk, draft);
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// A runner renamed here that another writer removed is named as that writer
// knew it, in the conflict and in what a keep-mine save leaves out.
TEST(ConfigMerge, ARemovedRunnerIsNamedAsTheFileHadIt) {
  config::Config base;
  base.runner = {runner_named("r3", 3), runner_named("r4", 4)};
  config::Config draft = base;
  draft.runner[0].name = "r3x";
  draft.runner[1].codex.binary = "/x/codex";
  config::Config disk = base;
  disk.runner.erase(disk.runner.begin());
  config::Config merged = disk;
  Status s = merge_draft_into(merged, draft, base);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), std::string(kConflictPrefix) + "runner \"r3\" was removed");
  std::vector<std::string> dropped;
  ASSERT_TRUE(merge_draft_into(merged, draft, base, true, &dropped).ok());
  EXPECT_EQ(dropped, std::vector<std::string>{"r3"});
  EXPECT_EQ(merged.runner.at(0).codex.binary, "/x/codex");
}

}  // namespace
}  // namespace korvel::tui
