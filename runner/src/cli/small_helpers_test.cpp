// The tab parser, the confirmation prompt, the host name and version order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/confirm.h"
#include "cli/doctor_report.h"
#include "cli/hostname.h"
#include "cli/terminal_text.h"
#include "cli/tui_tab.h"
#include "cli/version_core.h"
#include "testing/support/temp_dir.h"

namespace korvel::cli {
namespace small_helpers_test {

TEST(TerminalSafe, OnlyLineBreaksAndTabsPassAsControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ünïcode ✓", "plain ünïcode ✓"},
      {"a\nb\tc", "a\nb\tc"},
      {"\x1b[2J\r\x07\x7f", "\\u{1b}[2J\\u{d}\\u{7}\\u{7f}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"c1 \xc2\x9b \xc2\x85", "c1 \\u{9b} \\u{85}"},
      {"raw \x9b byte \xff", "raw \\x9B byte \\xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(terminal_safe(in), want) << in;
}

TEST(TuiTab, MapsNamesAndIndexes) {
  struct Case {
    const char* text;
    std::optional<std::size_t> tab;
  };
  const Case cases[] = {
      {"1", 0},
      {"general", 0},
      {"2", 1},
      {"runner", 1},
      {"runners", 1},
      {"status", 1},
      {"config", 1},
      {"runner-status", 1},
      {"runner_status", 1},
      {"3", 2},
      {"RUNS", 2},
      {"4", 3},
      {"  Approvals  ", 3},
      {"\tgeneral\n", 0},
      {"5", std::nullopt},
      {"01", std::nullopt},
      {"approval", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Général", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tui_tab(c.text), c.tab) << c.text;
}

TEST(TuiTab, ErrorShowsTheTextAsTyped) {
  EXPECT_EQ(unknown_tui_tab_error("5").message(),
            "unknown --tab value \"5\"; expected one of: runner (1), config (2), runs (3), "
            "approvals (4)");
  // Quotes and backslashes escaped, as in every quoted value.
  EXPECT_EQ(
      unknown_tui_tab_error("a\"b\\").message().rfind("unknown --tab value \"a\\\"b\\\\\";", 0),
      0u);
}

struct Prompt {
  std::string input;
  bool default_yes;
  bool expected;
  std::string expected_err;
};

TEST(Confirm, ReadsOneAnswerPerAttempt) {
  const Prompt cases[] = {
      {"YES\n", false, true, "Remove? [y/N] "},
      {"  n  \n", true, false, "Remove? [Y/n] "},
      {"\n", false, false, "Remove? [y/N] "},
      {"\n", true, true, "Remove? [Y/n] "},
      {"", true, true, "Remove? [Y/n] "},    // closed input: the default, no complaint
      {"y", false, true, "Remove? [y/N] "},  // no newline at the end
      {"\xff\n", true, true, "Remove? [Y/n] "},
      {"maybe\nno\n", true, false, "Remove? [Y/n] Please answer 'y' or 'n'.\nRemove? [Y/n] "},
      {"maybe\nmaybe\nmaybe\ny\n", true, false,
       "Remove? [Y/n] Please answer 'y' or 'n'.\nRemove? [Y/n] Please answer 'y' or 'n'.\n"
       "Remove? [Y/n] Please answer 'y' or 'n'.\nToo many invalid responses; assuming 'no'.\n"},
  };
  for (const Prompt& c : cases) {
    std::FILE* in = korvel::testing::scratch_file();
    std::FILE* err = korvel::testing::scratch_file();
    ASSERT_TRUE(in && err);
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    std::rewind(in);
    EXPECT_EQ(confirm_on("Remove?", c.default_yes, in, err), c.expected) << c.input;
    std::rewind(err);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), err));
    EXPECT_EQ(written, c.expected_err) << c.input;
    std::fclose(in);
    std::fclose(err);
  }
}

TEST(Hostname, PrefersTheEnvironmentThenTheKernel) {
  using Env = std::map<std::string, std::string>;
  auto with = [](Env env, std::optional<std::string> kernel) {
    return hostname_from(
        [&env](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        kernel);
  };
  EXPECT_EQ(with({{"HOSTNAME", " box "}, {"COMPUTERNAME", "PC"}}, "k"), " box ");
  EXPECT_EQ(with({{"HOSTNAME", ""}, {"COMPUTERNAME", "BUILD-PC"}}, "k"), "BUILD-PC");
  EXPECT_EQ(with({{"HOSTNAME", "\xff"}}, "kernel-box"), "kernel-box");
  EXPECT_EQ(with({}, std::nullopt), "runner");
  EXPECT_EQ(with({}, ""), "runner");
  EXPECT_FALSE(hostname().empty());
}

TEST(VersionCore, ParsesTheCoreAndTheSuffixFlag) {
  struct Case {
    const char* text;
    std::optional<VersionCore> expected;
  };
  const Case cases[] = {
      {"0.1.23-rc.7", VersionCore{0, 1, 23, true}},
      {"0.1.23", VersionCore{0, 1, 23, false}},
      {"1.2.3.4", VersionCore{1, 2, 3, false}},
      {"+1.+2.+3", VersionCore{1, 2, 3, false}},
      {"4294967295.0.0", VersionCore{4294967295u, 0, 0, false}},
      {"1.2.3-", VersionCore{1, 2, 3, true}},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_core(c.text), c.expected) << c.text;
}

TEST(VersionCore, PrereleaseOrdersBeforeTheRelease) {
  auto v = [](const char* t) { return *parse_version_core(t); };
  EXPECT_LT(v("0.1.23-rc.7"), v("0.1.23"));
  EXPECT_GT(v("0.1.24-rc.1"), v("0.1.23"));
  EXPECT_EQ(v("0.1.23-rc.7") <=> v("0.1.23-rc.8"), std::strong_ordering::equal);
  EXPECT_LT(v("0.9.99"), v("1.0.0"));
  EXPECT_LT(v("1.2.3"), v("1.10.0"));
}

}  // namespace small_helpers_test
}  // namespace korvel::cli

namespace korvel::cli {
namespace small_helpers_test {

struct FakeCheck {
  std::string name;
  bool ok;
  std::string detail;
};

TEST(DoctorReport, PadsNamesToFourteenCharacters) {
  std::vector<FakeCheck> checks = {{"git", true, "git version 2.39"},
                                   {"cloud reachable", false, "timeout"},
                                   {"agent auth", false, ""}};
  EXPECT_EQ(format_doctor_report(checks),
            "  \u2713 git            git version 2.39\n"
            "  \u2717 cloud reachable timeout\n"
            "  \u2717 agent auth     \n");
  EXPECT_EQ(format_doctor_report(std::vector<FakeCheck>{}), "");
  // Width counts characters, not bytes.
  EXPECT_EQ(format_doctor_report(std::vector<FakeCheck>{{"caf\u00e9", true, "x"}}),
            "  \u2713 caf\u00e9           x\n");
}

}  // namespace small_helpers_test
}  // namespace korvel::cli
