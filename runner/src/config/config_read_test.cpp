// Reading config.toml: each reading rule, from the TOML text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config/config_toml.h"
#include "util/path_text.h"

namespace korvel::config {
namespace config_read_test {

// Lower case with hyphens, the form Uuid::to_string() gives, so it serves both as input and as
// expected text.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Ends inside [daemon], so text added to it is read as daemon keys until the next header. Its
// first line is 12 characters long with the line break; the cases that use kHead.substr(12) cut
// exactly that line to put a root key of their own before [daemon].
const std::string kHead = "version = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n";

// A runner block with the three required keys, plus `extra` lines under the header.
std::string runner_block(const std::string& extra = "", const std::string& name = "r1",
                         const std::string& id = kId) {
  // `extra` has to stand before the [runner.workspace] header, because in TOML a key belongs to
  // the last header above it. The block ends inside that table, so text added after the block
  // needs its own header, such as [runner.agent].
  return "[[runner]]\nname = \"" + name + "\"\nrunner_id = \"" + id + "\"\n" + extra +
         "[runner.workspace]\nworking_dir = \"/w/" + name + "\"\n";
}

std::string without_position(const std::string& message) {
  // Looks for the last " at line ", since a message can quote text from the document before its
  // position. A message without a position comes back whole.
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

struct ErrorCase {
  const char* what;
  std::string doc;
  std::string message;  // without the position suffix
};

TEST(ConfigRead, FailuresNameTheFirstProblem) {
  // One key on each line, in this order. Two cases depend on it: one cuts the text at "denylist"
  // to lose the last key, the other drops everything up to the first line break to lose the first
  // key.
  const std::string full_policy =
      "auto_approve_readonly_shell = false\nauto_approve_workspace_writes = false\n"
      "auto_approve_network = false\nallowlist_commands = []\ndenylist_commands = []\n";
  // A bad value is reported when its key is reached, a missing key only once its table has been
  // read. So `version = -1` alone complains about the number, not the missing daemon, and a runner
  // with just runner_id "1234" complains about the UUID of length 4, not the missing name. When
  // several keys are missing, the order of the checks decides: name comes before runner_id and
  // workspace. Keys are matched exactly, so `cloud-url` and `Cloud_Url` both count as unknown and
  // leave cloud_url missing.
  const ErrorCase cases[] = {
      // Root and [daemon].
      {"empty document", "", "missing field `version`"},
      {"no daemon", "version = 2\n", "missing field `daemon`"},
      {"no version", "[daemon]\ncloud_url = \"x\"\n", "missing field `version`"},
      {"no version, no anything", "title = 1\n", "missing field `version`"},
      {"daemon without cloud_url", "version = 2\n[daemon]\nlog_level = \"info\"\n",
       "missing field `cloud_url`"},
      {"section errors come before the root's missing version", "[daemon]\nlog_level = \"x\"\n",
       "missing field `cloud_url`"},
      {"hyphenated key is unknown", "version = 2\n[daemon]\ncloud-url = \"x\"\n",
       "missing field `cloud_url`"},
      {"key case counts", "version = 2\n[daemon]\nCloud_Url = \"x\"\n",
       "missing field `cloud_url`"},
      {"negative version", "version = -1\n", "invalid value: integer `-1`, expected u32"},
      {"version too large", "version = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"version as string", "version = \"2\"\n", "invalid type: string \"2\", expected u32"},
      {"version as float", "version = 2.0\n", "invalid type: floating point `2.0`, expected u32"},
      {"version as inf", "version = inf\n", "invalid type: floating point `inf`, expected u32"},
      {"version as -inf", "version = -inf\n", "invalid type: floating point `-inf`, expected u32"},
      {"version as nan", "version = nan\n", "invalid type: floating point `NaN`, expected u32"},
      {"retention as float", kHead + "log_retention_days = 14.5\n",
       "invalid type: floating point `14.5`, expected u32"},
      {"boolean as string", kHead + "auto_update = \"false\"\n",
       "invalid type: string \"false\", expected a boolean"},
      {"observability as integer", kHead + "agent_observability_v1 = 1\n",
       "invalid type: integer `1`, expected a boolean"},
      {"cloud_url as integer", "version = 2\n[daemon]\ncloud_url = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"cloud_url as date-time", "version = 2\n[daemon]\ncloud_url = 1979-05-27T07:32:00Z\n",
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string"},
      {"empty machine id", kHead + "dev_machine_id = \"\"\n",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"machine id as integer", kHead + "dev_machine_id = 5\n",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"daemon not a table", "version = 2\ndaemon = 5\n",
       "invalid type: integer `5`, expected struct DaemonConfig"},
      {"cli not a table", "version = 2\ncli = \"x\"\n" + kHead.substr(12),
       "invalid type: string \"x\", expected struct CliSection"},
      {"cli token as boolean", kHead + "[cli]\ntoken = true\n",
       "invalid type: boolean `true`, expected a string"},
      // The runner list and blocks.
      {"single [runner] table", kHead + "[runner]\nname = \"a\"\n",
       "invalid type: map, expected a sequence"},
      {"runner list of integers", "version = 2\nrunner = [1]\n" + kHead.substr(12),
       "invalid type: integer `1`, expected struct RunnerConfig"},
      {"runner without name and workspace", kHead + "[[runner]]\nrunner_id = \"" + kId + "\"\n",
       "missing field `name`"},
      {"runner without runner_id", kHead + "[[runner]]\nname = \"a\"\n",
       "missing field `runner_id`"},
      {"bad runner_id before missing keys", kHead + "[[runner]]\nrunner_id = \"1234\"\n",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {"workdir without workspace",
       kHead + "[[runner]]\nname = \"a\"\nrunner_id = \"" + kId + "\"\nworkdir = \"w\"\n",
       "missing field `workspace`"},
      {"name as integer", kHead + "[[runner]]\nname = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"empty pod_id", kHead + runner_block("pod_id = \"\"\n"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"project_slug as array", kHead + runner_block("project_slug = [\"p\"]\n"),
       "invalid type: sequence, expected a string"},
      {"kind without underscore", kHead + runner_block() + "[runner.agent]\nkind = \"openclaw\"\n",
       "unknown variant `openclaw`, expected one of `codex`, `claude_code`, `cursor_agent`, "
       "`open_claw`, `grok`, `muse_code`"},
      {"kind with a capital", kHead + runner_block() + "[runner.agent]\nkind = \"Codex\"\n",
       "unknown variant `Codex`, expected one of `codex`, `claude_code`, `cursor_agent`, "
       "`open_claw`, `grok`, `muse_code`"},
      {"kind as integer", kHead + runner_block() + "[runner.agent]\nkind = 3\n",
       "invalid type: integer `3`, expected a string"},
      {"agent not a table", kHead + runner_block("agent = \"codex\"\n"),
       "invalid type: string \"codex\", expected struct AgentSection"},
      {"workspace not a table",
       kHead + "[[runner]]\nname = \"a\"\nrunner_id = \"" + kId + "\"\nworkspace = \"/w\"\n",
       "invalid type: string \"/w\", expected struct WorkspaceSection"},
      {"working_dir as integer",
       kHead + "[[runner]]\nname = \"a\"\nrunner_id = \"" + kId +
           "\"\n[runner.workspace]\nworking_dir = 5\n",
       "invalid type: integer `5`, expected path string"},
      {"empty workspace",
       kHead + "[[runner]]\nname = \"a\"\nrunner_id = \"" + kId + "\"\n[runner.workspace]\n",
       "missing field `working_dir`"},
      {"another kind's section is still read",
       kHead + runner_block() +
           "[runner.agent]\nkind = \"claude_code\"\n[runner.grok]\nbinary = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"program section not a table", kHead + runner_block("grok = 5\n"),
       "invalid type: integer `5`, expected struct GrokSection"},
      {"model_default as boolean",
       kHead + runner_block() + "[runner.muse_code]\nmodel_default = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"empty codex table", kHead + runner_block() + "[runner.codex]\n", "missing field `binary`"},
      {"codex_home as integer",
       kHead + runner_block() + "[runner.codex]\nbinary = \"codex\"\ncodex_home = 1\n",
       "invalid type: integer `1`, expected path string"},
      {"codex not a table", kHead + runner_block("codex = true\n"),
       "invalid type: boolean `true`, expected struct CodexSection"},
      {"policy with only network",
       kHead + runner_block() + "[runner.approval_policy]\nauto_approve_network = true\n",
       "missing field `auto_approve_readonly_shell`"},
      {"policy without deny list",
       kHead + runner_block() + "[runner.approval_policy]\n" +
           full_policy.substr(0, full_policy.find("denylist")),
       "missing field `denylist_commands`"},
      {"misspelt policy key fails on the key it meant",
       kHead + runner_block() + "[runner.approval_policy]\n" +
           "auto_approve_readonly-shell = false\n" + full_policy.substr(full_policy.find('\n') + 1),
       "missing field `auto_approve_readonly_shell`"},
      {"allow list as string",
       kHead + runner_block() + "[runner.approval_policy]\nallowlist_commands = \"ls\"\n",
       "invalid type: string \"ls\", expected a sequence"},
      {"allow list element not a string",
       kHead + runner_block() + "[runner.approval_policy]\nallowlist_commands = [\"ls\", 1]\n",
       "invalid type: integer `1`, expected a string"},
      {"policy flag as integer",
       kHead + runner_block() + "[runner.approval_policy]\nauto_approve_network = 1\n",
       "invalid type: integer `1`, expected a boolean"},
      {"policy not a table", kHead + runner_block("approval_policy = true\n"),
       "invalid type: boolean `true`, expected struct ApprovalPolicySection"},
      {"second runner fails the list", kHead + runner_block("", "a") + "[[runner]]\nname = \"b\"\n",
       "missing field `runner_id`"},
      // Work directories.
      {"single [workdir] table", kHead + "[workdir]\nname = \"w\"\n",
       "invalid type: map, expected a sequence"},
      {"workdir list of strings", "version = 2\nworkdir = [\"w\"]\n" + kHead.substr(12),
       "invalid type: string \"w\", expected struct WorkdirConfig"},
      {"workdir without name and path", kHead + "[[workdir]]\npool_size = 1\n",
       "missing field `name`"},
      {"workdir without path", kHead + "[[workdir]]\nname = \"w\"\n", "missing field `path`"},
      {"negative pool", kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\npool_size = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"float pool", kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\npool_size = 2.0\n",
       "invalid type: floating point `2.0`, expected u64"},
      {"string pool", kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\npool_size = \"2\"\n",
       "invalid type: string \"2\", expected u64"},
      {"clean mode with a capital",
       kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nclean_mode = \"Full\"\n",
       "unknown variant `Full`, expected one of `keep-ignored`, `allowlist`, `full`"},
      {"clean mode with an underscore",
       kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nclean_mode = \"keep_ignored\"\n",
       "unknown variant `keep_ignored`, expected one of `keep-ignored`, `allowlist`, `full`"},
      {"keep_paths as string",
       kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nkeep_paths = \".env\"\n",
       "invalid type: string \".env\", expected a sequence"},
      {"setup command as words",
       kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nsetup_command = [\"make\", \"deps\"]\n",
       "invalid type: sequence, expected a string"},
      {"path as integer", kHead + "[[workdir]]\nname = \"w\"\npath = 1\n",
       "invalid type: integer `1`, expected path string"},
      {"worktrees_dir as boolean",
       kHead + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nworktrees_dir = false\n",
       "invalid type: boolean `false`, expected path string"},
  };
  for (const auto& c : cases) {
    auto config = parse_config_toml(c.doc);
    // Has to stop the test on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(config.ok()) << c.what;
    // The position is cut off so that the cases state the message alone; MessagesCarryThePosition
    // covers the rest.
    EXPECT_EQ(without_position(config.error().message()), c.message) << c.what;
  }
}

// Each document has two faults, and the expected message belongs to the one written first. In the
// runner case `pod_id = ""` stands before `name = 5`: sorted keys would put name first and report
// the integer, while document order reports the UUID of length 0. The first two documents hold the
// same lines swapped, so no fixed order of keys satisfies both.
TEST(ConfigRead, KeysAreVisitedInDocumentOrder) {
  // toml++ holds tables sorted by key; these documents would fail on the other
  // key if the readers followed that order.
  const ErrorCase cases[] = {
      {"root: version before daemon",
       "version = \"x\"\ndaemon = { auto_update = 1, cloud_url = \"c\" }\n",
       "invalid type: string \"x\", expected u32"},
      {"root: daemon before version",
       "daemon = { auto_update = 1, cloud_url = \"c\" }\nversion = \"x\"\n",
       "invalid type: integer `1`, expected a boolean"},
      {"daemon keys", "version = 2\n[daemon]\nlog_retention_days = -1\nauto_update = \"x\"\n",
       "invalid value: integer `-1`, expected u32"},
      {"runner keys", kHead + "[[runner]]\npod_id = \"\"\nname = 5\n",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"runner sub-tables after plain keys",
       kHead + "[[runner]]\nname = \"a\"\nrunner_id = \"1\"\n[runner.agent]\nkind = \"nope\"\n",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 1"},
      {"runner sub-table order",
       kHead + runner_block() + "[runner.muse_code]\nbinary = 1\n[runner.codex]\nbinary = 2\n",
       "invalid type: integer `1`, expected a string"},
      {"workdir keys", kHead + "[[workdir]]\npool_size = -1\nclean_mode = \"x\"\n",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto config = parse_config_toml(c.doc);
    ASSERT_FALSE(config.ok()) << c.what;
    EXPECT_EQ(without_position(config.error().message()), c.message) << c.what;
  }
}

TEST(ConfigRead, MessagesCarryThePosition) {
  auto syntax = parse_config_toml("version = 2\n[daemon\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message().find(" at line 2 column "), std::string::npos)
      << syntax.error().message();

  // The position is that of the value, not of its key: in `cloud_url = 7` the name takes columns 1
  // to 9 and the 7 stands in column 13.
  auto shape = parse_config_toml("version = 2\n[daemon]\ncloud_url = 7\n");
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().message(),
            "invalid type: integer `7`, expected a string at line 3 column 13");
}

// Outside strings and comments a document holds ASCII only; the TOML library
// does not survive every non-ASCII character there, so such a character is
// refused, with its position, before the library sees the text.
TEST(ConfigRead, NonAsciiOutsideStringsIsRefusedWithItsPosition) {
  const std::string outside = "unexpected non-ASCII character outside a string or comment";
  // These messages hold the position too and are compared whole. Columns count characters, not
  // bytes: in `x = 'é' é` the second é is in column 9, although the first one takes two bytes. A
  // leading byte-order mark is not counted, so in the last case the second mark is in column 6.
  const ErrorCase refused[] = {
      {"after an integer", kHead + "log_retention_days = 3\u00e9\n",
       outside + " at line 4 column 23"},
      {"after a string", "x = \"a\" \u00e9\n", outside + " at line 1 column 9"},
      {"after a boolean", "true\u00e9\n", outside + " at line 1 column 5"},
      {"in a bare key", "version = 2\nk\u00e9y = 1\n", outside + " at line 2 column 2"},
      {"after a comment's line", "# \u00e9\n\u00e9 = 1\n", outside + " at line 2 column 1"},
      {"after a closed multi-line string", "x = \"\"\"\u00e9\n\u00e9\"\"\" \u00e9\n",
       outside + " at line 2 column 6"},
      {"after a literal string", "x = '\u00e9' \u00e9\n", outside + " at line 1 column 9"},
      // A multi-line string's closing delimiter is the last three of up to
      // five quotes: the one or two before them are the string's own.
      {"after four quotes closing", "x = \"\"\"a\"\"\"\"\u00e9\n",
       outside + " at line 1 column 13"},
      {"after five quotes closing", "x = \"\"\"a\"\"\"\"\"\u00e9\n",
       outside + " at line 1 column 14"},
      {"after four literal quotes closing", "x = '''a''''\u00e9\n",
       outside + " at line 1 column 13"},
      {"after five literal quotes closing", "x = '''a'''''\u00e9\n",
       outside + " at line 1 column 14"},
      {"after a closing run on a later line", "x = '''\n''''' \u00e9\n",
       outside + " at line 2 column 7"},
      {"after a byte-order mark", "\xEF\xBB\xBFx = 1\xEF\xBB\xBF\n",
       outside + " at line 1 column 6"},
  };
  for (const auto& c : refused) {
    auto config = parse_config_toml(c.doc);
    ASSERT_FALSE(config.ok()) << c.what;
    // No without_position here, because the place of the character is what is being tested.
    EXPECT_EQ(config.error().message(), c.message) << c.what;
  }
  // Strings, quoted keys and comments hold any text.
  const std::string accepted = kHead +
                               "# caf\u00e9\nlog_level = \"info\" # \u00e9\n[\"\u00e9\"]\n"
                               "a = 'caf\u00e9'\nb = \"\\\"\u00e9\\\\\"\n"
                               "c = \"\"\"\n\u00e9\"\"\u00e9\"\"\"\nd = '''\u00e9\n'\u00e9'''\n";
  // The tables and keys after log_level are unknown to the reader, so success means just that the
  // text was let through and parsed. In `b` the escaped quote must not end the string, and the
  // escaped backslash must not hide the closing quote; in `c` two quotes in a row are not yet a
  // closing delimiter.
  auto config = parse_config_toml(accepted);
  EXPECT_TRUE(config.ok()) << config.error().message();
  // The quotes before a closing delimiter are read into the string.
  const std::pair<std::string, std::string> closings[] = {
      {"\"\"\"a\"\"\"", "a"},
      {"\"\"\"a\"\"\"\"", "a\""},
      {"\"\"\"a\"\"\"\"\"", "a\"\""},
      {"\"\"\"\"a\"\"\"", "\"a"},
      {"'''a''''", "a'"},
      {"'''a'''''", "a''"},
      {"\"\"\"\u00e9\"\"\u00e9\"\"\"\"", "\u00e9\"\"\u00e9\""},
  };
  // log_level carries the string because the reader takes any text for it. For `"""a"""""` the run
  // has five quotes: the last three close the string and the two before them belong to it, which
  // leaves a"".
  for (const auto& [written, read] : closings) {
    auto closed = parse_config_toml(kHead + "log_level = " + written + "\n");
    ASSERT_TRUE(closed.ok()) << written << ": " << closed.error().message();
    EXPECT_EQ(closed->daemon.log_level, read) << written;
  }
  // A sixth quote is one too many: it is read as code.
  EXPECT_FALSE(parse_config_toml(kHead + "log_level = \"\"\"a\"\"\"\"\"\"\n").ok());
}

// toml++ 3.3 tests characters for whitespace in places the scan above counts
// as inside a string: its look-ahead over a number or date runs over quotes,
// and a multi-line string looks at the character after a backslash. Its test
// was undefined for most non-ASCII characters (the ASan build stops at it);
// each of these is read, or refused, as a document like any other.
TEST(ConfigRead, NonAsciiWhereTheLibraryLooksForWhitespace) {
  const std::string e = "\u00e9";
  struct Case {
    const char* what;
    std::string doc;
    std::optional<std::string> log_level;  // nullopt: refused
  };
  // In a multi-line string a backslash at the end of a line removes the line break and the blanks
  // after it: `a\`, a new line, two spaces and é read as aé, so the skipping has to stop at the é.
  // A backslash directly before é is no escape that TOML knows, and that document is refused. The
  // others put quotes straight after a number, a date or a sign, which is not valid TOML either.
  const Case cases[] = {
      {"after a line-ending backslash", "log_level = \"\"\"a\\\n  " + e + "\"\"\"\n", "a" + e},
      {"after a line-ending backslash, Cyrillic", "log_level = \"\"\"a\\\n\u0436\"\"\"\n",
       "a\u0436"},
      {"after a line-ending backslash, CJK", "log_level = \"\"\"\\\n\u3005\"\"\"\n", "\u3005"},
      {"escaped in a multi-line string", "log_level = \"\"\"\\" + e + "\"\"\"\n", std::nullopt},
      {"in quotes after a number", "log_retention_days = 1\"" + e + "\"\n", std::nullopt},
      {"in a literal string after a number", "log_retention_days = 7{'''" + e + "\n", std::nullopt},
      {"in quotes after a date", "x = 1979-05-27T07:32:00\"" + e + "\"\n", std::nullopt},
      {"in an array after a number", "x = [1'" + e + "']\n", std::nullopt},
      {"after a sign", "x = +\"\uFC30\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto config = parse_config_toml(kHead + c.doc);
    // A refused document has no value to compare. Only the refusal is checked, not its message.
    if (!c.log_level) {
      EXPECT_FALSE(config.ok()) << c.what;
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.what << ": " << config.error().message();
    EXPECT_EQ(config->daemon.log_level, *c.log_level) << c.what;
  }
}

// Windows PowerShell 5.1 and Notepad's "UTF-8 with BOM" start a file with a
// byte-order mark: it is read past, and positions count from after it.
TEST(ConfigRead, ALeadingByteOrderMarkIsReadPast) {
  // U+FEFF in UTF-8, three bytes.
  const std::string bom = "\xEF\xBB\xBF";
  auto config = parse_config_toml(bom + kHead);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Equality with a new configuration shows that the mark did not become part of the first key,
  // which would have left `version` missing.
  EXPECT_EQ(*config, new_config("https://cloud.test"));
  // In `version = "2"` the opening quote is in column 11. Had the mark been counted as a
  // character, it would be 12.
  auto shape = parse_config_toml(bom + "version = \"2\"\n");
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().message(),
            "invalid type: string \"2\", expected u32 at line 1 column 11");
  // Only one, and only at the start.
  EXPECT_FALSE(parse_config_toml(bom + bom + kHead).ok());
  // After a line break the mark is an ordinary non-ASCII character outside a string, and is
  // refused as such.
  EXPECT_FALSE(parse_config_toml("\n" + bom + kHead).ok());
}

TEST(ConfigRead, MinimalDocumentTakesTheDefaults) {
  auto config = parse_config_toml(kHead);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Ties the reader to new_config: a file with just the required keys equals a configuration made
  // new for the same address.
  EXPECT_EQ(*config, new_config("https://cloud.test"));
  // The defaults are also spelled out here, because the comparison above would still pass if both
  // sides changed together.
  EXPECT_EQ(config->daemon.log_level, "info");
  EXPECT_EQ(config->daemon.log_retention_days, 14u);
  EXPECT_FALSE(config->daemon.agent_observability_v1);
  EXPECT_TRUE(config->daemon.auto_update);
  EXPECT_FALSE(config->daemon.dev_machine_id);
  // Without a [cli] header there is no section at all; the next test shows that an empty header
  // does give one.
  EXPECT_FALSE(config->cli);
  EXPECT_TRUE(config->runner.empty());
  EXPECT_TRUE(config->workdir.empty());
}

TEST(ConfigRead, DaemonAndCliValues) {
  // `check` gets the configuration after it has been read without error, so it can look at the
  // fields directly.
  struct Case {
    std::string doc;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"version = 0\n[daemon]\ncloud_url = \"\"\n",
       [](const Config& c) {
         // Zero and the empty string are values like others. A reader that took them for missing
         // keys would fail this document.
         EXPECT_EQ(c.version, 0u);
         EXPECT_EQ(c.daemon.cloud_url, "");
       }},
      {"version = 4294967295\n[daemon]\ncloud_url = \"x\"\n",
       [](const Config& c) { EXPECT_EQ(c.version, 4294967295u); }},
      {kHead +
           "log_level = \"loud\"\nlog_retention_days = 0\nauto_update = false\n"
           "agent_observability_v1 = true\ndev_machine_id = \"" +
           kId + "\"\n",
       [](const Config& c) {
         // The level is free text to the reader, which has no list of allowed words; a retention
         // of 0 days is accepted too.
         EXPECT_EQ(c.daemon.log_level, "loud");
         EXPECT_EQ(c.daemon.log_retention_days, 0u);
         EXPECT_FALSE(c.daemon.auto_update);
         EXPECT_TRUE(c.daemon.agent_observability_v1);
         EXPECT_EQ(c.daemon.dev_machine_id, util::Uuid::parse(kId).value());
       }},
      {kHead + "[cli]\n",
       [](const Config& c) {
         // Inside a lambda ASSERT leaves just the lambda. That is enough to keep the next line
         // from using an absent section.
         ASSERT_TRUE(c.cli);
         // The header alone makes the section present, with each of its values absent.
         EXPECT_EQ(*c.cli, CliSection{});
       }},
      {kHead + "[cli]\ntoken = \"t\"\nworkspace_slug = \"\"\ndefault_project = \"p\"\n",
       [](const Config& c) {
         ASSERT_TRUE(c.cli);
         EXPECT_EQ(c.cli->token, "t");
         // An empty slug is a present value, different from a missing one.
         EXPECT_EQ(c.cli->workspace_slug, "");
         EXPECT_EQ(c.cli->default_project, "p");
       }},
      // Inline tables and dotted keys read like headers.
      {"version = 2\ndaemon = { cloud_url = \"i\", auto_update = false }\n",
       [](const Config& c) {
         EXPECT_EQ(c.daemon.cloud_url, "i");
         EXPECT_FALSE(c.daemon.auto_update);
       }},
      {"version = 2\ndaemon.cloud_url = \"d\"\ncli.token = \"t\"\n",
       [](const Config& c) {
         // A dotted key creates its table without a header, so `daemon.cloud_url` meets the
         // requirement for both `daemon` and `cloud_url`.
         EXPECT_EQ(c.daemon.cloud_url, "d");
         EXPECT_EQ(c.cli->token, "t");
       }},
      // Unknown keys are skipped whatever their values.
      {"version = 2\ntitle = 1979-05-27\nextra = { a = [1, 2] }\n[daemon]\ncloud_url = \"x\"\n"
       "cloud-url = 5\nnested = { deep = { deeper = true } }\n[cli]\ntokens = [1]\n[other]\nx = "
       "1\n",
       [](const Config& c) {
         // The document also has `cloud-url = 5`. If the hyphen were taken for an underscore, the
         // integer would fail as a string or replace this value.
         EXPECT_EQ(c.daemon.cloud_url, "x");
         ASSERT_TRUE(c.cli);
         // `tokens` is not `token`; the section is present because of its header, not because of
         // its contents.
         EXPECT_FALSE(c.cli->token);
       }},
  };
  for (const auto& c : cases) {
    auto config = parse_config_toml(c.doc);
    // The document itself is printed, as these cases have no name.
    ASSERT_TRUE(config.ok()) << c.doc << "\n" << config.error().message();
    c.check(*config);
  }
}

TEST(ConfigRead, RunnerBlockDefaultsAndValues) {
  auto minimal = parse_config_toml(kHead + runner_block());
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  // Checked with ASSERT because the next line takes the first element.
  ASSERT_EQ(minimal->runner.size(), 1u);
  const RunnerConfig& r = minimal->runner[0];
  EXPECT_EQ(r.name, "r1");
  EXPECT_EQ(r.runner_id.to_string(), kId);
  EXPECT_FALSE(r.workspace_slug || r.project_slug || r.pod_id || r.workdir);
  EXPECT_EQ(r.workspace.working_dir, "/w/r1");
  // With no [runner.agent] table the kind is Codex.
  EXPECT_EQ(r.agent.kind, AgentKind::Codex);
  // Leaving the codex table out gives the default section, whereas an empty [runner.codex] fails
  // for lack of `binary`.
  EXPECT_EQ(r.codex, default_codex_section());
  EXPECT_EQ(r.claude_code.binary, "claude");
  EXPECT_EQ(r.cursor_agent.binary, "cursor-agent");
  // The default program does not always carry the name of its section: openclaw starts from
  // `acpx`, and muse_code from `muse`.
  EXPECT_EQ(r.openclaw.binary, "acpx");
  EXPECT_EQ(r.grok.binary, "grok");
  EXPECT_EQ(r.muse_code.binary, "muse");
  EXPECT_FALSE(r.claude_code.model_default || r.muse_code.model_default);
  // A policy that is left out altogether takes the defaults. One that is there but lacks a key is
  // an error and is not filled up from them.
  EXPECT_EQ(r.approval_policy, approval_policy_defaults());
  // Written out in full so that a change to what is approved by default has to be made here as
  // well; the comparison above would follow it silently.
  EXPECT_EQ(
      r.approval_policy.allowlist_commands,
      (std::vector<std::string>{"ls", "pwd", "git status", "git diff", "git log", "git branch"}));
  EXPECT_EQ(r.approval_policy.denylist_commands,
            (std::vector<std::string>{"rm -rf /", "git push", "sudo"}));

  struct Case {
    const char* what;
    std::string doc;
    std::function<void(const RunnerConfig&)> check;
  };
  // Each document is put after kHead and has one runner. Lines for the runner itself go in through
  // `extra`; everything else opens its own header, since runner_block() ends inside the workspace
  // table.
  const Case cases[] = {
      {"open_claw selects OpenClaw", runner_block() + "[runner.agent]\nkind = \"open_claw\"\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.agent.kind, AgentKind::OpenClaw); }},
      {"empty agent table is codex", runner_block() + "[runner.agent]\nother = 1\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.agent.kind, AgentKind::Codex); }},
      {"a table under open_claw is not the OpenClaw section",
       runner_block() + "[runner.open_claw]\nbinary = \"x\"\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.openclaw.binary, "acpx"); }},
      {"other kinds' sections are kept",
       runner_block() + "[runner.agent]\nkind = \"claude_code\"\n[runner.grok]\n"
                        "binary = \"/opt/grok\"\nmodel_default = \"g2\"\n",
       [](const RunnerConfig& r) {
         // The chosen kind does not filter the sections: the grok table is read and kept while the
         // agent is claude_code.
         EXPECT_EQ(r.agent.kind, AgentKind::ClaudeCode);
         EXPECT_EQ(r.grok.binary, "/opt/grok");
         EXPECT_EQ(r.grok.model_default, "g2");
       }},
      {"empty program table keeps the default program", runner_block() + "[runner.cursor_agent]\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.cursor_agent, default_cursor_agent_section()); }},
      {"model only", runner_block() + "[runner.claude_code]\nmodel_default = \"m\"\n",
       [](const RunnerConfig& r) {
         // A table that sets just the model keeps the default program, because each key is taken
         // on its own.
         EXPECT_EQ(r.claude_code.binary, "claude");
         EXPECT_EQ(r.claude_code.model_default, "m");
       }},
      {"misspelt binary is dropped", runner_block() + "[runner.grok]\nbniary = \"x\"\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.grok.binary, "grok"); }},
      {"empty binary is kept", runner_block() + "[runner.grok]\nbinary = \"\"\n",
       [](const RunnerConfig& r) { EXPECT_EQ(r.grok.binary, ""); }},
      {"codex keys",
       runner_block() + "[runner.codex]\nbinary = \"c\"\ncodex_home = \"/h\"\n"
                        "path_prepend = \"\"\nmodel_token_file = \"/t\"\n"
                        "model_default = \"m\"\neffort_default = \"lots\"\n"
                        "codex-home = 5\n",
       [](const RunnerConfig& r) {
         // The document also has `codex-home = 5`, an unknown key, so its integer is not held
         // against codex_home.
         EXPECT_EQ(r.codex.binary, "c");
         EXPECT_EQ(r.codex.codex_home, std::filesystem::path("/h"));
         // An empty path is present, not absent; the comparison with an empty path would fail for
         // an optional without a value.
         EXPECT_EQ(r.codex.path_prepend, std::filesystem::path(""));
         EXPECT_EQ(r.codex.model_token_file, std::filesystem::path("/t"));
         EXPECT_EQ(r.codex.model_default, "m");
         // The reader does not check the effort against a list of known words.
         EXPECT_EQ(r.codex.effort_default, "lots");
       }},
      {"policy with empty lists stays empty",
       runner_block() + "[runner.approval_policy]\nauto_approve_readonly_shell = true\n"
                        "auto_approve_workspace_writes = false\nauto_approve_network = true\n"
                        "allowlist_commands = []\ndenylist_commands = [\"x\", \"x\", \"\"]\n",
       [](const RunnerConfig& r) {
         EXPECT_TRUE(r.approval_policy.auto_approve_readonly_shell);
         EXPECT_FALSE(r.approval_policy.auto_approve_workspace_writes);
         EXPECT_TRUE(r.approval_policy.auto_approve_network);
         // An empty list in the text stays empty. Falling back to the six default commands would
         // approve more than the file says.
         EXPECT_TRUE(r.approval_policy.allowlist_commands.empty());
         // Nothing is sorted, merged or dropped: the repeated "x" and the empty string are kept in
         // their places.
         EXPECT_EQ(r.approval_policy.denylist_commands, (std::vector<std::string>{"x", "x", ""}));
       }},
      {"empty slugs are present values, misspelt ones absent",
       runner_block("workspace_slug = \"\"\nproject-slug = \"p\"\n"),
       [](const RunnerConfig& r) {
         EXPECT_EQ(r.workspace_slug, "");
         // `project-slug` with a hyphen is an unknown key, so the value it carries is lost without
         // an error.
         EXPECT_FALSE(r.project_slug);
       }},
      {"optional keys",
       runner_block("project_slug = \"p\"\npod_id = \"" + std::string(kId) +
                    "\"\nworkdir = \"shared\"\nunknown = [{ a = 1 }]\n"),
       [](const RunnerConfig& r) {
         // The block also has an unknown key that holds an array of tables, which is skipped.
         EXPECT_EQ(r.project_slug, "p");
         EXPECT_EQ(r.pod_id, util::Uuid::parse(kId).value());
         EXPECT_EQ(r.workdir, "shared");
       }},
  };
  for (const auto& c : cases) {
    auto config = parse_config_toml(kHead + c.doc);
    ASSERT_TRUE(config.ok()) << c.what << ": " << config.error().message();
    // Keeps the next line from taking the first element of an empty list.
    ASSERT_EQ(config->runner.size(), 1u) << c.what;
    c.check(config->runner[0]);
  }
}

TEST(ConfigRead, RunnerIdTextFormsAreOneIdentifier) {
  // Hyphenated, upper case, 32 bare digits, in braces and as a URN: five ways to write one UUID.
  const std::string forms[] = {
      kId,
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto& form : forms) {
    auto config = parse_config_toml(kHead + runner_block("", "r", form));
    ASSERT_TRUE(config.ok()) << form << ": " << config.error().message();
    // Whatever the spelling in the file, the text form is the lower case one with hyphens, so
    // writing the configuration out can change how an identifier looks but not which one it is.
    EXPECT_EQ(config->runner[0].runner_id.to_string(), kId) << form;
  }
}

TEST(ConfigRead, ListsKeepDocumentOrder) {
  // The names are in reverse alphabetical order in both lists, so a reader that sorted them would
  // be noticed.
  auto config = parse_config_toml(
      kHead + runner_block("", "zeta", "00000000-0000-0000-0000-000000000001") +
      runner_block("", "alpha", "00000000-0000-0000-0000-000000000002") +
      "[[workdir]]\nname = \"w2\"\npath = \"/r2\"\n[[workdir]]\nname = \"w1\"\npath = \"/r1\"\n");
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->runner.size(), 2u);
  EXPECT_EQ(config->runner[0].name, "zeta");
  EXPECT_EQ(config->runner[1].name, "alpha");
  ASSERT_EQ(config->workdir.size(), 2u);
  EXPECT_EQ(config->workdir[0].name, "w2");
  EXPECT_EQ(config->workdir[1].name, "w1");

  // Inline arrays of inline tables read the same way; empty arrays give no entries.
  auto inline_doc = parse_config_toml(
      "version = 2\nworkdir = []\nrunner = [{ name = \"a\", runner_id = \"" + std::string(kId) +
      "\", workspace = { working_dir = \"/a\" } }]\n[daemon]\ncloud_url = \"x\"\n");
  // Both arrays stand before the [daemon] header, because after it they would be keys of the
  // daemon table.
  ASSERT_TRUE(inline_doc.ok()) << inline_doc.error().message();
  ASSERT_EQ(inline_doc->runner.size(), 1u);
  EXPECT_EQ(inline_doc->runner[0].workspace.working_dir, "/a");
  EXPECT_TRUE(inline_doc->workdir.empty());
}

TEST(ConfigRead, WorkdirDefaultsAndValues) {
  // Three entries share the work: `w` has only the required keys, `v` sets the optional ones and
  // adds the unknown key `pool-size`, and `u` tries a non-ASCII path, an empty list and the
  // largest pool size.
  auto config = parse_config_toml(
      kHead +
      "[[workdir]]\nname = \"w\"\npath = \"/r\"\n"
      "[[workdir]]\nname = \"v\"\npath = 'C:\\r'\npool_size = 0\nclean_mode = \"allowlist\"\n"
      "keep_paths = [\".env\", \"node_modules/**\"]\nsetup_command = \"make deps\"\n"
      "worktrees_dir = \"/wt\"\npool-size = 9\n"
      "[[workdir]]\nname = \"u\"\npath = \"/u/é\"\nclean_mode = \"full\"\nkeep_paths = []\n"
      "pool_size = 9223372036854775807\n");
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->workdir.size(), 3u);
  const WorkdirConfig& w = config->workdir[0];
  // Defaults of an entry with just a name and a path: a pool of 2, the mode that keeps ignored
  // files, and no kept paths.
  EXPECT_EQ(w.pool_size, 2u);
  EXPECT_EQ(w.clean_mode, CleanMode::KeepIgnored);
  EXPECT_TRUE(w.keep_paths.empty());
  EXPECT_FALSE(w.setup_command || w.worktrees_dir);

  const WorkdirConfig& v = config->workdir[1];
  // The path is in single quotes, where TOML leaves a backslash alone. In double quotes `\r` would
  // have been a carriage return.
  EXPECT_EQ(v.path, "C:\\r");
  // Zero is kept and not replaced by the default of 2, and `pool-size = 9` in the same entry has
  // not overwritten it.
  EXPECT_EQ(v.pool_size, 0u);
  EXPECT_EQ(v.clean_mode, CleanMode::Allowlist);
  // Patterns are kept as written and in order; reading does not expand them.
  EXPECT_EQ(v.keep_paths, (std::vector<std::string>{".env", "node_modules/**"}));
  EXPECT_EQ(v.setup_command, "make deps");
  EXPECT_EQ(v.worktrees_dir, std::filesystem::path("/wt"));

  // The text is UTF-8 on every system (not the Windows code page).
  EXPECT_EQ(util::path_to_utf8(config->workdir[2].path), "/u/é");
  EXPECT_EQ(config->workdir[2].clean_mode, CleanMode::Full);
  // This is 2^63 - 1, the top of the signed 64-bit range that TOML integers have. Larger u64
  // values can come in through JSON, not from this file.
  EXPECT_EQ(config->workdir[2].pool_size, 9223372036854775807u);
}

}  // namespace config_read_test
}  // namespace korvel::config
