// Command lines the parser refuses (status 2, message on standard error) and
// the requests it answers itself (help and version, status 0, standard output).
#include <gtest/gtest.h>

#include "cli/parse_test_util.h"

namespace korvel::cli {
namespace usage_error_test {

using test_util::parse_for_test;

// One command line the parser must refuse. `argv` starts after the program name, so `korvel status
// -V` is written {"status", "-V"}.
struct ErrorCase {
  std::vector<std::string> argv;
  // It is searched for as a plain substring, so it may start or stop mid-line and may span lines
  // with "\n". A long needle also pins the order and indentation of the lines it covers.
  std::string needle;  // must appear in the message
  // The empty default lets a case stop after its needle. Only the KORVEL_LOG case fills it,
  // because there the bad value comes from a variable and not from the command line.
  std::map<std::string, std::string> env = {};
};

// GoogleTest finds this by argument-dependent lookup when it names the parameter of a case, so it
// has to stay in the namespace of ErrorCase. Brackets keep the word boundaries visible: {"--log",
// "a"} prints as [--log][a].
void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const auto& a : c.argv) *os << '[' << a << ']';
}

// The fixture holds no state; the groups below all feed the one test body. GoogleTest numbers the
// cases of a group by position, so a case inserted in the middle renumbers those after it.
class UsageErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UsageErrors, EndWithStatusTwoOnStandardError) {
  const ErrorCase& c = GetParam();
  test_util::Parsed p = parse_for_test(c.argv, c.env);
  // ASSERT ends the case here if the command line was accepted, since the checks below only make
  // sense for a refusal.
  ASSERT_FALSE(p.ok) << p.text;
  EXPECT_EQ(p.status, 2);
  EXPECT_FALSE(p.to_stdout);
  EXPECT_NE(p.text.find(c.needle), std::string::npos) << p.text;
}

// The needle runs to the closing bracket, so a value added, removed or reordered fails each case
// that uses it. Those cases also fix that matching is exact: `claude_code`, `Claude-Code` and
// `Codex` are refused although they differ from a listed value only in case or separator. It is a
// std::string so that it can be appended to a literal with `+`.
const std::string kAgentValues =
    "[possible values: codex, claude-code, cursor-agent, open-claw, grok, muse-code]";
// Used in the same way for `--clean-mode`, where `keep_ignored`, `Full` and `strict` are all
// refused.
const std::string kCleanValues = "[possible values: keep-ignored, allowlist, full]";

// Subcommand names match exactly: `Auth` differs in case and `aut` is only a prefix of `auth`, and
// neither is accepted. `--version` and `-V` are refused once `status` has been named. The byte
// 0xff can't occur in UTF-8, which makes it a sure invalid value. In the KORVEL_LOG case the
// literal is split after \xff because a hex escape takes in every hex digit that follows, and the
// "b" of "bug" is one.
INSTANTIATE_TEST_SUITE_P(
    RootAndNames, UsageErrors,
    ::testing::Values(
        ErrorCase{{"status", "--version"}, "error: unexpected argument '--version' found"},
        ErrorCase{{"status", "-V"}, "unexpected argument '-V' found"},
        ErrorCase{{"--log"}, "a value is required for '--log <LOG>' but none was supplied"},
        ErrorCase{{"--log", "a", "--log", "b"}, "'--log <LOG>' cannot be used multiple times"},
        ErrorCase{{"--bogus"}, "unexpected argument '--bogus' found"},
        ErrorCase{{"Auth"}, "unrecognized subcommand 'Auth'"},
        ErrorCase{{"aut"}, "unrecognized subcommand 'aut'"},
        ErrorCase{{"start", "--foo"}, "unexpected argument '--foo' found"},
        ErrorCase{{"stop", "now"}, "unexpected argument 'now' found"},
        ErrorCase{{"status", "--json", "--json"}, "'--json' cannot be used multiple times"},
        ErrorCase{{"install", "--skip-linger=yes"},
                  "unexpected value 'yes' for '--skip-linger' found"},
        ErrorCase{{"issue", "get", "\xff"}, "invalid UTF-8 was detected"},
        ErrorCase{{"help", "nope"}, "unrecognized subcommand 'nope'"},
        // A value from the environment names its variable: the user never typed it.
        ErrorCase{{"status"},
                  "error: the environment variable KORVEL_LOG is not valid UTF-8",
                  {{"KORVEL_LOG", "de\xff" "bug"}}}));

// The numbers sit just past a limit: 18446744073709551616 is 2^64, one more than 64 unsigned bits
// hold, and 4294967296 is 2^32, one past the range printed for `--per-page`. A negative value
// fails differently by option: `--pool-size=-1` stops at the minus sign as an invalid digit, while
// `--per-page=-1` is read as a number and then found out of range. An empty `--pool-size=` reaches
// the integer parser, but an empty `--path=` counts as no value at all. The UUID is one digit
// short, with 11 in its last group instead of 12.
INSTANTIATE_TEST_SUITE_P(
    Values, UsageErrors,
    ::testing::Values(
        ErrorCase{{"runner", "add", "--project", "P", "--agent", "claude_code"},
                  "invalid value 'claude_code' for '--agent <AGENT>'\n  " + kAgentValues},
        ErrorCase{{"runner", "add", "--project", "P", "--agent=Claude-Code"}, kAgentValues},
        ErrorCase{{"connect", "--url", "u", "--token", "t", "--agent", "Codex"}, kAgentValues},
        ErrorCase{
            {"workdir", "add", "--name", "m", "--path", "p", "--clean-mode", "keep_ignored"},
            "invalid value 'keep_ignored' for '--clean-mode <CLEAN_MODE>'\n  " + kCleanValues},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--clean-mode", "Full"},
                  kCleanValues},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--clean-mode", "strict"},
                  kCleanValues},
        ErrorCase{
            {"workdir", "add", "--name", "m", "--path", "p", "--pool-size=-1"},
            "invalid value '-1' for '--pool-size <POOL_SIZE>': invalid digit found in string"},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size", "3.0"},
                  "invalid digit found in string"},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size", "abc"},
                  "invalid digit found in string"},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size", "+"},
                  "invalid digit found in string"},
        ErrorCase{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size="},
                  "cannot parse integer from empty string"},
        ErrorCase{
            {"workdir", "add", "--name", "m", "--path", "p", "--pool-size", "18446744073709551616"},
            "number too large to fit in target type"},
        ErrorCase{{"ai", "--timeout=-5", "hi"},
                  "invalid value '-5' for '--timeout <TIMEOUT>': invalid digit found in string"},
        ErrorCase{{"ai", "--timeout", "1.5", "hi"}, "invalid digit found in string"},
        ErrorCase{{"ai", "--timeout", "18446744073709551616", "hi"},
                  "number too large to fit in target type"},
        ErrorCase{{"issue", "list", "--project", "P", "--per-page", "4294967296"},
                  "invalid value '4294967296' for '--per-page <PER_PAGE>': 4294967296 is not in "
                  "0..=4294967295"},
        ErrorCase{{"issue", "list", "--project", "P", "--per-page=-1"},
                  "-1 is not in 0..=4294967295"},
        ErrorCase{{"issue", "list", "--project", "P", "--per-page", "ten"},
                  "invalid digit found in string"},
        ErrorCase{{"issue", "search", "q", "--limit", "99999999999999999999"},
                  "number too large to fit in target type"},
        ErrorCase{{"__managed", "bootstrap", "--cloud-url", "u", "--workspace", "w",
                   "--dev-machine-id", "67e55044-10b1-426f-9247-bb680e5fe0c"},
                  "invalid value '67e55044-10b1-426f-9247-bb680e5fe0c' for '--dev-machine-id "
                  "<DEV_MACHINE_ID>': UUID parsing failed: "},
        ErrorCase{{"workdir", "add", "--name", "m", "--path="},
                  "a value is required for '--path <PATH>' but none was supplied"},
        ErrorCase{{"workpad", "update", "--body-file="},
                  "a value is required for '--body-file <PATH>' but none was supplied"}));

// In `--limit -1` the second word is taken for an option, so `--limit` is left without a value and
// the number is never checked. Attached with "=", the value does reach the number check, as the
// `--per-page=-1` case of the Values group shows. The `--order-by` line appears twice, once for
// the error and once for the tip. A word such as `-foo` is read as short options letter by letter,
// which is why the message names only `-f`.
INSTANTIATE_TEST_SUITE_P(
    DashValues, UsageErrors,
    ::testing::Values(
        // A value that begins with "-" must be attached with "=".
        ErrorCase{{"issue", "list", "--project", "P", "--order-by", "-created_at"},
                  "a value is required for '--order-by <ORDER_BY>' but none was supplied"},
        ErrorCase{{"issue", "search", "q", "--sort", "-created"},
                  "a value is required for '--sort <SORT>'"},
        ErrorCase{{"ai", "--timeout", "-5", "hi"}, "a value is required for '--timeout <TIMEOUT>'"},
        // The value was meant: the message says how to give it.
        ErrorCase{{"issue", "search", "q", "--limit", "-1"},
                  "a value is required for '--limit <LIMIT>' but none was supplied\n\n  tip: to "
                  "pass '-1' as a value, use '--limit=-1'\n"},
        ErrorCase{{"issue", "list", "--project", "P", "--order-by", "-created_at"},
                  "tip: to pass '-created_at' as a value, use '--order-by=-created_at'"},
        ErrorCase{{"issue", "search", "-foo"}, "unexpected argument '-f' found"},
        ErrorCase{{"ai", "-x", "hello"}, "unexpected argument '-x' found"}));

// Missing arguments are listed one per line, indented by two spaces, and those already given are
// left out: with `--url u` the needle goes straight from "not provided:" to `--token`. The
// `enroll` case fixes the order of four such lines. `comment add` needs exactly one of `--body`
// and `--body-file`: with neither, the message shows both as alternatives, and with both it
// reports the conflict.
INSTANTIATE_TEST_SUITE_P(
    Missing, UsageErrors,
    ::testing::Values(
        ErrorCase{{"ai"}, "the following required arguments were not provided:\n  <COMMAND>..."},
        ErrorCase{{"connect"},
                  "the following required arguments were not provided:\n  --url <URL>\n  --token "
                  "<TOKEN>"},
        ErrorCase{{"connect", "--url", "u"}, "not provided:\n  --token <TOKEN>\n"},
        ErrorCase{{"runner", "add"}, "--project <PROJECT>"},
        ErrorCase{{"runner", "remove"}, "<NAME>"},
        ErrorCase{{"runner", "use-package", "bot"}, "--manifest <MANIFEST>"},
        ErrorCase{{"runner", "use-package", "--manifest", "m"}, "<NAME>"},
        ErrorCase{{"workdir", "add", "--name", "m"}, "--path <PATH>"},
        ErrorCase{{"workdir", "remove"}, "<NAME>"},
        ErrorCase{{"issue", "list"}, "--project <PROJECT>"},
        ErrorCase{{"issue", "create"}, "--title <TITLE>"},
        ErrorCase{{"issue", "re-tick"}, "<IDENTIFIER>"},
        ErrorCase{{"issue", "move", "ENG-42"}, "--project <PROJECT>"},
        ErrorCase{{"issue", "attach-review", "ENG-42"}, "--url <URL>"},
        ErrorCase{{"issue", "search"}, "<QUERY>"},
        ErrorCase{{"comment", "update", "ENG-42", "--body", "hi"}, "<COMMENT_ID>"},
        ErrorCase{{"comment", "add", "ENG-42"}, "<--body <BODY>|--body-file <PATH>>"},
        ErrorCase{{"comment", "add", "ENG-42", "--body", "a", "--body-file", "b"},
                  "the argument '--body <BODY>' cannot be used with '--body-file <PATH>'"},
        ErrorCase{{"config", "set", "default-project"}, "<PROJECT>"},
        ErrorCase{{"context", "init", "--project"},
                  "a value is required for '--project <PROJECT>'"},
        ErrorCase{{"context", "init", "--workspace", "DIR"}, "--project <PROJECT>"},
        ErrorCase{{"workpad", "update"}, "--body-file <PATH>"},
        ErrorCase{{"__managed", "model-token"}, "--file <FILE>"},
        ErrorCase{{"__managed", "bootstrap", "--cloud-url", "u", "--dev-machine-id",
                   "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                  "--workspace <WORKSPACE>"},
        ErrorCase{
            {"__managed", "rebind", "--engine", "e", "--codex-home", "c", "--path-prepend", "p"},
            "--model-token-file <MODEL_TOKEN_FILE>"},
        ErrorCase{
            {"__managed", "enroll", "--workspace", "w", "--project", "p", "--working-dir", "d"},
            "  --engine <ENGINE>\n  --codex-home <CODEX_HOME>\n  --path-prepend "
            "<PATH_PREPEND>\n  --model-token-file <MODEL_TOKEN_FILE>"},
        ErrorCase{{"__managed", "remove", "--project", "p"}, "--workspace <WORKSPACE>"},
        ErrorCase{{"__managed", "Bootstrap"}, "unrecognized subcommand 'Bootstrap'"}));

// An option is accepted only by the commands that define it: `status` knows `--json` but `auth
// status` does not, and `workdir add` takes `--name` where `workdir remove` wants the name as a
// bare word. `comment update` refuses `--fold` and `--as-agent` even when the rest of its command
// line is complete.
INSTANTIATE_TEST_SUITE_P(
    Unexpected, UsageErrors,
    ::testing::Values(
        ErrorCase{{"runner", "list", "x"}, "unexpected argument 'x' found"},
        ErrorCase{{"auth", "status", "--json"}, "unexpected argument '--json' found"},
        ErrorCase{{"workdir", "list", "extra"}, "unexpected argument 'extra' found"},
        ErrorCase{{"workdir", "remove", "main", "other"}, "unexpected argument 'other' found"},
        ErrorCase{{"workdir", "remove", "--name", "main"}, "unexpected argument '--name' found"},
        ErrorCase{{"issue", "attach-review", "ENG-42", "https://r/1"},
                  "unexpected argument 'https://r/1' found"},
        ErrorCase{{"comment", "list", "ENG-42", "ENG-43"}, "unexpected argument 'ENG-43' found"},
        ErrorCase{{"comment", "list", "ENG-42", "--fold"}, "unexpected argument '--fold' found"},
        ErrorCase{{"comment", "update", "ENG-42", "abc", "--body", "hi", "--fold"},
                  "unexpected argument '--fold' found"},
        ErrorCase{{"comment", "update", "ENG-42", "abc", "--body", "hi", "--as-agent", "Bot"},
                  "unexpected argument '--as-agent' found"},
        ErrorCase{{"comment", "add", "E", "--body", "a", "--body", "b"},
                  "'--body <BODY>' cannot be used multiple times"},
        ErrorCase{{"workpad", "get", "A", "B"}, "unexpected argument 'B' found"},
        ErrorCase{{"project", "list", "x"}, "unexpected argument 'x' found"},
        ErrorCase{{"workspace", "me", "--x"}, "unexpected argument '--x' found"}));

// A group named without its subcommand prints its own help as the error.
class BareGroups : public ::testing::TestWithParam<std::vector<std::string>> {};

// The message here is the group's help text, yet it has to keep the status and the stream of an
// error, unlike the help that `--help` asks for.
TEST_P(BareGroups, PrintTheirHelpAsAUsageError) {
  const auto& argv = GetParam();
  test_util::Parsed p = parse_for_test(argv);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.status, 2);
  EXPECT_FALSE(p.to_stdout);
  // The expected usage line is built from the words of the case: {"config", "set"} gives "Usage:
  // korvel config set [OPTIONS] <COMMAND>".
  std::string usage = "Usage: korvel";
  for (const auto& w : argv) usage += " " + w;
  usage += " [OPTIONS] <COMMAND>";
  EXPECT_NE(p.text.find(usage), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("\nCommands:\n"), std::string::npos) << p.text;
  // No "error:" may appear anywhere, so the help has to stand alone without an error line before
  // or after it.
  EXPECT_EQ(p.text.find("error:"), std::string::npos) << p.text;
}

// `config set` is a group inside a group, so it is listed with both of its words as well as
// `config` alone.
INSTANTIATE_TEST_SUITE_P(
    All, BareGroups,
    ::testing::Values(std::vector<std::string>{"auth"}, std::vector<std::string>{"config"},
                      std::vector<std::string>{"config", "set"}, std::vector<std::string>{"runner"},
                      std::vector<std::string>{"workdir"}, std::vector<std::string>{"project"},
                      std::vector<std::string>{"context"}, std::vector<std::string>{"issue"},
                      std::vector<std::string>{"comment"}, std::vector<std::string>{"state"},
                      std::vector<std::string>{"workpad"}, std::vector<std::string>{"workspace"},
                      std::vector<std::string>{"__managed"}));

struct InfoCase {
  std::vector<std::string> argv;
  std::string needle;
};

class InfoRequests : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoRequests, PrintOnStandardOutputWithStatusZero) {
  test_util::Parsed p = parse_for_test(GetParam().argv);
  // `ok` is false here too, although nothing went wrong: the parser answered by itself and left no
  // command to run. Only `status` and `to_stdout` tell such a request from a usage error.
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.to_stdout);
  EXPECT_NE(p.text.find(GetParam().needle), std::string::npos) << p.text;
}

// `help runner add`, `runner help add` and `runner add --help` must all lead to the same page. The
// version is spelled out here and in the test below, so both change with it.
INSTANTIATE_TEST_SUITE_P(
    All, InfoRequests,
    ::testing::Values(
        InfoCase{{"-V"}, "korvel 0.1.23-rc.7\n"}, InfoCase{{"--version"}, "korvel 0.1.23-rc.7\n"},
        InfoCase{{"-h"}, "Usage: korvel [OPTIONS] [COMMAND]"},
        InfoCase{{"runner", "add", "--help"}, "Usage: korvel runner add [OPTIONS] --project"},
        InfoCase{{"runner", "add", "-h"}, "Register a new runner under the active connection"},
        // Help wins over a later error, like a help request anywhere.
        InfoCase{{"runner", "add", "--help", "--bogus"}, "Usage: korvel runner add"},
        InfoCase{{"help", "runner", "add"}, "Usage: korvel runner add"},
        InfoCase{{"runner", "help", "add"}, "Usage: korvel runner add"},
        InfoCase{{"help"}, "Usage: korvel [OPTIONS] [COMMAND]"},
        InfoCase{{"__run", "--help"}, "Internal: run the daemon in the foreground."},
        InfoCase{{"connect", "--help"}, "--skip-linger"},
        InfoCase{{"__managed", "--help"}, "model-token"}));

// InfoRequests would still pass with extra text around the version, since it only searches for a
// substring. Comparing the whole text rules that out.
TEST(VersionLine, IsExactlyNameAndVersion) {
  EXPECT_EQ(parse_for_test({"-V"}).text, "korvel 0.1.23-rc.7\n");
}

}  // namespace usage_error_test
}  // namespace korvel::cli
