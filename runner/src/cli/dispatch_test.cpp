// Routing of parsed commands to handlers, the dispatcher's own branches (ai,
// tui, bare invocation) and the set-up it does first.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/parse_test_util.h"
#include "cli/process_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace dispatch_test {

class Dispatch : public ::testing::Test {
 protected:
  // Parses `words` with the temporary folders as the directory overrides.
  Cli parse(std::vector<std::string> words) {
    words.insert(words.begin(),
                 {"--config-dir", (dir_ / "cfg").string(), "--data-dir", (dir_ / "data").string()});
    auto p = test_util::parse_for_test(words);
    EXPECT_TRUE(p.ok) << p.text;
    return std::move(*p.cli);
  }

  FlowResult run(std::vector<std::string> words) {
    DispatchOptions options;
    options.init_logging = false;
    return async_main(parse(std::move(words)), handlers_, runtime_, options);
  }

  ::korvel::testing::TempDir dir_;
  HandlerTable handlers_;
  async::Runtime runtime_{2};
};

TEST_F(Dispatch, RoutesASubcommandToItsHandlerWithThePaths) {
  std::optional<runner::AddArgs> seen;
  std::filesystem::path config_dir;
  handlers_.set<runner::AddArgs>([&](runner::AddArgs a, FlowContext& ctx) -> FlowResult {
    seen = std::move(a);
    config_dir = ctx.paths.config_dir;
    return 0;
  });
  FlowResult r = run({"runner", "add", "--project", "ENG"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->project, "ENG");
  EXPECT_EQ(config_dir, dir_ / "cfg");
}

TEST_F(Dispatch, AGroupHandlerTakesPrecedenceOverItsSubcommands) {
  int group = 0, leaf = 0;
  handlers_.set<WorkdirArgs>([&](WorkdirArgs, FlowContext&) -> FlowResult { return ++group, 0; });
  handlers_.set<workdir::ListArgs>(
      [&](workdir::ListArgs, FlowContext&) -> FlowResult { return ++leaf, 0; });
  ASSERT_TRUE(run({"workdir", "list"}).ok());
  EXPECT_EQ(group, 1);
  EXPECT_EQ(leaf, 0);
}

// The leaf commands of the grammar as the parser knows them, hidden ones too.
void grammar_leaves(const CommandSpec& command, const std::string& path,
                    std::vector<std::string>& out) {
  if (command.subcommands.empty()) {
    out.push_back(path);
    return;
  }
  for (const CommandSpec& sub : command.subcommands) {
    grammar_leaves(sub, path.empty() ? sub.name : path + " " + sub.name, out);
  }
}

TEST(DispatchTable, EveryCommandOfTheGrammarReachesAHandler) {
  HandlerTable program;
  install_handlers(program);
  EXPECT_EQ(commands_without_handler(program), std::vector<std::string>{});

  // The check walks every leaf the parser accepts: with no handler at all,
  // each is named.
  std::vector<std::string> leaves;
  grammar_leaves(build_cli_command(), "", leaves);
  std::vector<std::string> unrouted = commands_without_handler(HandlerTable{});
  std::sort(leaves.begin(), leaves.end());
  std::sort(unrouted.begin(), unrouted.end());
  EXPECT_EQ(unrouted, leaves);
  EXPECT_GT(leaves.size(), 40u);

  // A group's own handler serves all its subcommands; without it each
  // subcommand needs one.
  HandlerTable partial;
  partial.set<AuthArgs>([](AuthArgs, FlowContext&) -> FlowResult { return 0; });
  partial.set<workdir::ListArgs>([](workdir::ListArgs, FlowContext&) -> FlowResult { return 0; });
  unrouted = commands_without_handler(partial);
  auto named = [&](const std::string& c) {
    return std::find(unrouted.begin(), unrouted.end(), c) != unrouted.end();
  };
  EXPECT_FALSE(named("auth login"));
  EXPECT_FALSE(named("workdir list"));
  EXPECT_TRUE(named("workdir add"));
  EXPECT_TRUE(named("ai"));
}

TEST_F(Dispatch, AStatusFromTheFlowIsPassedOn) {
  handlers_.set<issue::Get>([](issue::Get, FlowContext&) -> FlowResult { return 4; });
  FlowResult r = run({"issue", "get", "ENG-1"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
}

TEST_F(Dispatch, AiJoinsTheWordsAndRefusesAnEmptyMessage) {
  std::optional<AiRequest> seen;
  handlers_.set<AiRequest>([&](AiRequest r, FlowContext&) -> FlowResult {
    seen = std::move(r);
    return 0;
  });
  ASSERT_TRUE(run({"ai", "--json", "--timeout", "9", "  create", "an", "issue  "}).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message, "create an issue");
  EXPECT_TRUE(seen->json);
  EXPECT_EQ(seen->timeout, 9u);

  seen.reset();
  Cli cli = parse({"ai", " ", "\t"});
  DispatchOptions options;
  options.init_logging = false;
  auto captured = test_util::capture_output([&] {
    FlowResult r = async_main(std::move(cli), handlers_, runtime_, options);
    return r.ok() ? *r : -1;
  });
  EXPECT_EQ(captured.status, 2);
  EXPECT_EQ(captured.err, kEmptyAiMessageLine);
  EXPECT_EQ(captured.out, "");
  EXPECT_FALSE(seen);
}

TEST_F(Dispatch, TuiStartsOnTheTabItNames) {
  std::optional<std::size_t> tab;
  handlers_.set<TuiRequest>([&](TuiRequest r, FlowContext&) -> FlowResult {
    tab = r.start_tab;
    return 0;
  });
  ASSERT_TRUE(run({"tui"}).ok());
  EXPECT_EQ(tab, 1u);
  ASSERT_TRUE(run({"tui", "--tab", " Approvals "}).ok());
  EXPECT_EQ(tab, 3u);
  ASSERT_TRUE(run({"tui", "--no-onboarding", "--tab", "1"}).ok());
  EXPECT_EQ(tab, 0u);

  tab.reset();
  FlowResult r = run({"tui", "--tab", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "unknown --tab value \"\"; expected one of: runner (1), config (2), runs (3), "
            "approvals (4)");
  EXPECT_FALSE(tab);
}

TEST_F(Dispatch, BareInvocationLogsInWithoutConfigAndShowsHelpWithIt) {
  std::optional<auth::login::Args> login;
  handlers_.set<auth::login::Args>([&](auth::login::Args a, FlowContext&) -> FlowResult {
    login = a;
    return 0;
  });
  ASSERT_TRUE(run({}).ok());
  ASSERT_TRUE(login);
  EXPECT_EQ(record_text(*login), "{ url: None, no_browser: false, workspace: None }");

  login.reset();
  ::korvel::testing::write_file(dir_ / "cfg" / "config.toml", "");
  Cli cli = parse({});
  DispatchOptions options;
  options.init_logging = false;
  auto captured = test_util::capture_output([&] {
    FlowResult r = async_main(std::move(cli), handlers_, runtime_, options);
    return r.ok() ? *r : -1;
  });
  EXPECT_EQ(captured.status, 0);
  EXPECT_FALSE(login);
  auto short_help = test_util::parse_for_test({"-h"});
  EXPECT_EQ(captured.out, short_help.text + "\n");
}

TEST_F(Dispatch, LogsTheResolvedPathsAtDebugLevel) {
  handlers_.set<status::Args>([](status::Args, FlowContext&) -> FlowResult { return 0; });
  util::log::CaptureSink sink{util::log::Filter(util::log::Level::kDebug)};
  ASSERT_TRUE(run({"status"}).ok());
  auto records = sink.records();
  auto it = std::find_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message == "resolved runner paths"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->target, "korvel::cli");
  EXPECT_EQ(it->level, util::log::Level::kDebug);
  auto paths = it->field("paths");
  ASSERT_TRUE(paths);
  // The paths are written in their debug form, each "\\" escaped.
  std::string cfg;
  for (char c : util::path_to_utf8(dir_ / "cfg")) {
    if (c == '\\') cfg += '\\';
    cfg += c;
  }
  EXPECT_NE(paths->find(cfg), std::string::npos) << *paths;
  EXPECT_NE(paths->find("runtime_dir: "), std::string::npos) << *paths;
}

}  // namespace dispatch_test
}  // namespace korvel::cli
