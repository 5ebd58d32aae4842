// The help pages: order, hidden entries, fixed texts, per-value help.
#include <gtest/gtest.h>

#include "cli/parse_test_util.h"

namespace korvel::cli {
namespace help_test {

using test_util::parse_for_test;

// A help request ends parsing without a command to run, so `ok` is false, yet the status is 0
// because it is no error. The words in `argv` leave out the program name. The checks don't stop
// the test, so the text is returned even after a mismatch.
std::string help_of(const std::vector<std::string>& argv) {
  test_util::Parsed p = parse_for_test(argv);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.status, 0) << p.text;
  return p.text;
}

// The names in the "Commands:" section, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> out;
  std::size_t at = help.find("\nCommands:\n");
  if (at == std::string::npos) return out;
  // 11 is the length of the heading with both its newlines, which puts `pos` on the first row.
  std::size_t pos = at + 11;
  // Rows begin with two spaces; the blank line before the next section ends the list.
  while (pos < help.size() && help.compare(pos, 2, "  ") == 0) {
    // The name ends at the first space of the padding, so this relies on the listed commands
    // having an about text.
    std::size_t end = help.find(' ', pos + 2);
    out.push_back(help.substr(pos + 2, end - pos - 2));
    pos = help.find('\n', pos) + 1;
  }
  return out;
}

// Comparing the whole list also catches a hidden command that shows up: `__managed`, whose help
// page is read in the next test, must not be here.
TEST(Help, RootListsVisibleCommandsInDeclarationOrder) {
  std::string help = help_of({"--help"});
  EXPECT_EQ(
      listed_commands(help),
      (std::vector<std::string>{
          "auth",  "config", "runner",  "workdir", "project", "context",   "install", "uninstall",
          "start", "stop",   "restart", "status",  "tui",     "doctor",    "update",  "remove",
          "ai",    "issue",  "comment", "state",   "workpad", "workspace", "help"}));
  // rfind with position 0 can match only at the very start, so this is a "starts with" check. The
  // two newlines at the end prove that the about text stops there.
  EXPECT_EQ(help.rfind("Korvel local runner: connects a dev machine to the Korvel cloud and "
                       "drives Codex for assigned tasks.\n\n",
                       0),
            0u);
  for (const char* opt : {"--config-dir <CONFIG_DIR>", "[env: KORVEL_CONFIG_DIR]",
                          "--data-dir <DATA_DIR>", "[env: KORVEL_DATA_DIR]", "--log <LOG>",
                          "[env: KORVEL_LOG] [default: info]", "-V, --version"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
  EXPECT_EQ(help_of({"-h"}), help);  // no long about at the root
}

TEST(Help, GroupsListTheirSubcommandsInOrder) {
  struct Group {
    std::vector<std::string> argv;
    std::vector<std::string> subcommands;
  };
  const std::vector<Group> groups = {
      {{"auth", "--help"}, {"login", "status", "logout", "help"}},
      {{"runner", "--help"}, {"add", "list", "remove", "use-package", "help"}},
      {{"workdir", "--help"}, {"add", "list", "remove", "help"}},
      {{"issue", "--help"},
       {"get", "create", "list", "patch", "move", "search", "attach-review", "attach-pr", "re-tick",
        "help"}},
      {{"comment", "--help"}, {"list", "add", "update", "help"}},
      {{"workpad", "--help"}, {"get", "update", "help"}},
      {{"config", "set", "--help"}, {"default-project", "help"}},
      {{"__managed", "--help"}, {"bootstrap", "enroll", "remove", "model-token", "rebind", "help"}},
  };
  for (const Group& g : groups) {
    // Lists are compared whole, so a missing, extra or reordered subcommand fails. `__managed`
    // shows that a command left out of the root's list still has its own page.
    EXPECT_EQ(listed_commands(help_of(g.argv)), g.subcommands) << g.argv.front();
  }
}

TEST(Help, HiddenArgumentsAreLeftOutButAccepted) {
  std::string tui = help_of({"tui", "--help"});
  EXPECT_EQ(tui.find("--no-onboarding"), std::string::npos);
  EXPECT_NE(tui.find("--tab <TAB>"), std::string::npos);
  std::string login = help_of({"auth", "login", "--help"});
  EXPECT_EQ(login.find("--workspace"), std::string::npos);
  EXPECT_NE(login.find("Optional if this host already has a `config.toml`"), std::string::npos);
  // Hidden concerns the help page only; the parser must still take both options.
  EXPECT_TRUE(parse_for_test({"tui", "--no-onboarding"}).ok);
  EXPECT_TRUE(parse_for_test({"auth", "login", "--workspace", "w"}).ok);
}

TEST(Help, SubcommandsListTheGlobalOptionsButNotTheVersion) {
  std::string help = help_of({"runner", "list", "--help"});
  EXPECT_NE(help.find("--log <LOG>"), std::string::npos);
  // The version flag is added for the root alone, unlike the global options, which each page
  // repeats.
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST(Help, ShortHelpListsValuesLongHelpExplainsEach) {
  std::string short_help = help_of({"runner", "add", "-h"});
  // The compact row joins help, default and values with single spaces in this order, so one search
  // covers the text and its decorations.
  EXPECT_NE(short_help.find("Which agent CLI this runner drives [default: codex] [possible "
                            "values: codex, claude-code, cursor-agent, open-claw, grok, "
                            "muse-code]"),
            std::string::npos)
      << short_help;
  std::string long_help = help_of({"runner", "add", "--help"});
  // The nine spaces come from the longest value, "cursor-agent": 12 characters against 5 for
  // "codex", plus the fixed gap of 2. A longer value added to this option changes the expected
  // text.
  EXPECT_NE(long_help.find("- codex:         OpenAI Codex via `codex app-server`. Default for "
                           "backward compatibility\n"),
            std::string::npos)
      << long_help;
  // In the long layout the default stands on a line of its own, so it is searched for separately.
  EXPECT_NE(long_help.find("[default: codex]"), std::string::npos);
  std::size_t codex = long_help.find("- codex:");
  std::size_t muse = long_help.find("- muse-code:");
  EXPECT_LT(codex, muse);

  std::string workdir = help_of({"workdir", "add", "--help"});
  // Values keep the order of the grammar and are not sorted by name, which would put "allowlist"
  // first.
  EXPECT_LT(workdir.find("- keep-ignored:"), workdir.find("- allowlist:"));
  EXPECT_LT(workdir.find("- allowlist:"), workdir.find("- full:"));
  EXPECT_NE(workdir.find("--keep-path <KEEP_PATHS>"), std::string::npos);
}

TEST(Help, LongAboutOnlyInTheLongHelp) {
  std::string long_help = help_of({"workpad", "get", "--help"});
  EXPECT_EQ(long_help.rfind("Fetch the agent workpad for a work item.\n\nDefaults the work-item "
                            "identifier to `KORVEL_ISSUE_IDENTIFIER` when omitted, so the agent "
                            "can call `korvel workpad get` with no args.\n\n",
                            0),
            0u);
  std::string short_help = help_of({"workpad", "get", "-h"});
  // The short text has the same words as the first line of the long one. The newlines right after
  // "item" tell them apart, since the long text has a full stop there.
  EXPECT_EQ(short_help.rfind("Fetch the agent workpad for a work item\n\n", 0), 0u);
}

TEST(Help, ArgumentsAppearInDeclarationOrder) {
  std::string help = help_of({"comment", "add", "--help"});
  std::vector<std::string> order = {"<IDENTIFIER>",          "--body <BODY>",
                                    "--body-file <PATH>",    "--as-agent <NAME>",
                                    "--agent-run-id <UUID>", "--fold"};
  std::size_t last = 0;
  for (const auto& item : order) {
    // Two leading spaces skip the usage line, where entries follow a single space, and find the
    // row in its section. The value name in the item keeps "--body" from matching "--body-file".
    std::size_t at = help.find("  " + item);
    ASSERT_NE(at, std::string::npos) << item;
    EXPECT_GT(at, last) << item;
    last = at;
  }
  std::string enroll = help_of({"__managed", "enroll", "--help"});
  last = 0;
  for (const char* item : {"--workspace", "--project", "--engine", "--codex-home", "--path-prepend",
                           "--model-token-file", "--working-dir", "--name", "--host-label"}) {
    // Six spaces are the left margin of an option without a short name, so giving one of these a
    // short name would break the match. The " <" after it makes the whole name match and requires
    // that the option takes a value.
    std::size_t at = enroll.find(std::string("      ") + item + " <");
    ASSERT_NE(at, std::string::npos) << item;
    EXPECT_GT(at, last) << item;
    last = at;
  }
}

// Both spellings must give the long page, not the short one. The second names the command relative
// to the group it is typed in: "search" after `issue help`, not "issue search".
TEST(Help, HelpSubcommandShowsTheNamedCommand) {
  EXPECT_EQ(help_of({"help", "issue", "search"}), help_of({"issue", "search", "--help"}));
  EXPECT_EQ(help_of({"issue", "help", "search"}), help_of({"issue", "search", "--help"}));
}

}  // namespace help_test
}  // namespace korvel::cli
