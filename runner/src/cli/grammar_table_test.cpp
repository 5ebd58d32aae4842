// Every command parsed into its record, compared through the canonical text.
#include <gtest/gtest.h>

#include "cli/parse_test_util.h"

namespace korvel::cli {
namespace grammar_table_test {

using test_util::command_text;
using test_util::parse_for_test;

// One command line and the record it must parse into. The suites below are tables of these.
struct Case {
  // The words after the program's name, already split, so an empty string or one with blanks
  // inside is a single argument.
  std::vector<std::string> argv;
  // Text and paths are quoted, while enum values, numbers and UUIDs are bare. An absent optional
  // prints None and a given one Some(...), lists stand in brackets, and a subcommand nests under
  // `command`. So `pool_size: Some(3)` shows a parsed number and `priority: Some("high")` plain
  // text.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// The brackets keep word boundaries visible: the words `ai` and `hello world` print as [ai][hello
// world], and an empty argument as [].
void PrintTo(const Case& c, std::ostream* os) {
  for (const auto& a : c.argv) *os << '[' << a << ']';
}

// The suites from Auth to Managed instantiate this fixture, and each needs its own prefix because
// GoogleTest joins it to the fixture's name, as in Auth/CommandTable. The prefix also keeps these
// tests apart from the plain TEST(CommandTable, ...) cases near the end.
class CommandTable : public ::testing::TestWithParam<Case> {};

// Comparing the whole text covers field names, their order and the defaults of options that were
// not given. Adding or renaming a field in a record therefore means editing the expected text of
// each row that yields that record.
TEST_P(CommandTable, ParsesIntoRecord) {
  const Case& c = GetParam();
  EXPECT_EQ(command_text(parse_for_test(c.argv)), c.expected);
}

// The canonical form, lower case with hyphens. The Managed rows spell the same UUID in other ways
// and expect this text back. In the config and issue rows it is an ordinary text value, which is
// why it is quoted there.
const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An argument that is not UTF-8, as a path. On Linux a name need not be UTF-8
// and the bytes reach the record as they are; a Windows name is UTF-16, so
// there the ill-formed byte arrives as U+FFFD.
#ifdef _WIN32
std::string not_utf8_path_text(std::string_view, std::string_view rest) {
  // These three bytes are U+FFFD in UTF-8. The escaped form has no part in the result, since the
  // replacement is the same whichever byte was ill-formed.
  return "\"\xEF\xBF\xBD" + std::string(rest) + "\"";
}
#else
// `escaped` is the printed form of the byte, not the byte itself. For the argument made of byte
// 0xFF and `.toml`, the caller passes the four characters \xFF and then .toml, and the expected
// field is "\xFF.toml" with its quotes.
std::string not_utf8_path_text(std::string_view escaped, std::string_view rest) {
  return "\"" + std::string(escaped) + std::string(rest) + "\"";
}
#endif

// A command without fields prints empty braces, as status does. The bare login and logout rows pin
// the defaults: None for an option, false for a flag.
INSTANTIATE_TEST_SUITE_P(
    Auth, CommandTable,
    ::testing::Values(
        Case{{"auth", "login"},
             "auth { command: login { url: None, no_browser: false, workspace: None } }"},
        Case{{"auth", "login", "--url", "https://x", "--no-browser", "--workspace", "acme"},
             "auth { command: login { url: Some(\"https://x\"), no_browser: true, workspace: "
             "Some(\"acme\") } }"},
        Case{{"auth", "status"}, "auth { command: status {} }"},
        Case{{"auth", "logout"}, "auth { command: logout { local_only: false } }"},
        Case{{"auth", "logout", "--local-only"}, "auth { command: logout { local_only: true } }"}));

// url and token print without Some(...), unlike the optional fields after them. A missing agent
// stays None here, whereas `runner add` fills in codex. The second row sets every field and uses
// both ways to attach a value, `--url=u` and `--token t`. Its agent is an enum value and prints
// bare, while the reasoning effort is text.
INSTANTIATE_TEST_SUITE_P(
    Connect, CommandTable,
    ::testing::Values(
        Case{
            {"connect", "--url", "u", "--token", "t"},
            "connect { url: \"u\", token: \"t\", host_label: None, working_dir: None, agent: None, "
            "model: None, reasoning_effort: None, skip_service: false, skip_linger: false }"},
        Case{{"connect", "--url=u", "--token", "t", "--host-label", "h", "--working-dir", "/w",
              "--agent", "grok", "--model", "m", "--reasoning-effort", "ultra", "--skip-service",
              "--skip-linger"},
             "connect { url: \"u\", token: \"t\", host_label: Some(\"h\"), working_dir: "
             "Some(\"/w\"), agent: Some(grok), model: Some(\"m\"), reasoning_effort: "
             "Some(\"ultra\"), skip_service: true, skip_linger: true }"}));

// --workdir and --working-dir are separate options: the long `add` row gives them `main` and `./w`
// to show that neither lands in the other's field. The agent defaults to codex, so that field has
// no None. Reasoning effort is free text at this stage, and `bogus` goes through unchanged. The
// `remove` rows put the flag before and after the positional name, and use both -y and --yes for
// the same field.
INSTANTIATE_TEST_SUITE_P(
    Runner, CommandTable,
    ::testing::Values(
        Case{{"runner", "add", "--project", "ENG"},
             "runner { command: add { url: None, name: None, project: \"ENG\", workspace: None, "
             "pod: None, working_dir: None, workdir: None, no_pool: false, agent: codex, model: "
             "None, reasoning_effort: None } }"},
        Case{{"runner",    "add",
              "--project", "ENG",
              "--agent",   "cursor-agent",
              "--no-pool", "--workdir",
              "main",      "--working-dir",
              "./w",       "--url",
              "https://c", "--name",
              "n",         "--workspace",
              "ws",        "--pod",
              "p1",        "--model",
              "m",         "--reasoning-effort",
              "bogus"},
             "runner { command: add { url: Some(\"https://c\"), name: Some(\"n\"), project: "
             "\"ENG\", workspace: Some(\"ws\"), pod: Some(\"p1\"), working_dir: Some(\"./w\"), "
             "workdir: Some(\"main\"), no_pool: true, agent: cursor-agent, model: Some(\"m\"), "
             "reasoning_effort: Some(\"bogus\") } }"},
        Case{{"runner", "add", "--project", "ENG", "--agent", "claude-code"},
             "runner { command: add { url: None, name: None, project: \"ENG\", workspace: None, "
             "pod: None, working_dir: None, workdir: None, no_pool: false, agent: claude-code, "
             "model: None, reasoning_effort: None } }"},
        Case{{"runner", "list"}, "runner { command: list {} }"},
        Case{{"runner", "remove", "bot"},
             "runner { command: remove { name: \"bot\", local_only: false, yes: false } }"},
        Case{{"runner", "remove", "bot", "-y", "--local-only"},
             "runner { command: remove { name: \"bot\", local_only: true, yes: true } }"},
        Case{{"runner", "remove", "--yes", "bot"},
             "runner { command: remove { name: \"bot\", local_only: false, yes: true } }"},
        Case{{"runner", "use-package", "bot", "--manifest", "pkg/m.toml"},
             "runner { command: use-package { name: \"bot\", manifest: \"pkg/m.toml\" } }"},
        // Paths are UTF-8 text, whatever the system's code page.
        Case{{"runner", "use-package", "bot", "--manifest", "é.toml"},
             "runner { command: use-package { name: \"bot\", manifest: \"é.toml\" } }"},
        Case{{"runner", "use-package", "bot", "--manifest", "\xff.toml"},
             "runner { command: use-package { name: \"bot\", manifest: " +
                 not_utf8_path_text("\\xFF", ".toml") + " } }"}));

// Pool sizes cover the edges of a 64-bit unsigned number: 0 must stay Some(0) rather than turn
// into None, `+3` loses its sign and becomes 3, and 18446744073709551615 is 2^64 - 1, the largest
// value that fits. --keep-path repeats, and its values are collected in the order given; without
// it the field is an empty list, not None. The order of --path and --name on the command line does
// not affect the order of the printed fields.
INSTANTIATE_TEST_SUITE_P(
    Workdir, CommandTable,
    ::testing::Values(
        Case{{"workdir", "add", "--name", "main", "--path", "/src/repo"},
             "workdir { command: add { name: \"main\", path: \"/src/repo\", pool_size: None, "
             "clean_mode: None, keep_paths: [], setup_command: None, worktrees_dir: None } }"},
        Case{{"workdir", "add", "--path", "p", "--name", "main", "--pool-size", "+3",
              "--clean-mode", "full", "--keep-path", ".env", "--keep-path", "node_modules",
              "--setup-command", "pnpm install", "--worktrees-dir", "wt"},
             "workdir { command: add { name: \"main\", path: \"p\", pool_size: Some(3), "
             "clean_mode: Some(full), keep_paths: [\".env\", \"node_modules\"], setup_command: "
             "Some(\"pnpm install\"), worktrees_dir: Some(\"wt\") } }"},
        Case{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size", "0", "--clean-mode",
              "keep-ignored"},
             "workdir { command: add { name: \"m\", path: \"p\", pool_size: Some(0), clean_mode: "
             "Some(keep-ignored), keep_paths: [], setup_command: None, worktrees_dir: None } }"},
        Case{{"workdir", "add", "--name", "m", "--path", "p", "--pool-size=18446744073709551615"},
             "workdir { command: add { name: \"m\", path: \"p\", pool_size: "
             "Some(18446744073709551615), clean_mode: None, keep_paths: [], setup_command: None, "
             "worktrees_dir: None } }"},
        Case{{"workdir", "list"}, "workdir { command: list {} }"},
        Case{{"workdir", "remove", "main"}, "workdir { command: remove { name: \"main\" } }"}));

// Several rows separate an empty value from a missing one: `--project=` gives an empty project,
// and `state list ""` gives Some("") where plain `state list` gives None. `config set` nests two
// levels of subcommand, so its text has `command` twice. A project may be a short name or a UUID,
// and both are kept as text. The last two workpad rows must agree, because an optional positional
// may stand before or after the option.
INSTANTIATE_TEST_SUITE_P(
    SmallGroups, CommandTable,
    ::testing::Values(
        Case{{"config", "set", "default-project", "ENG"},
             "config { command: set { command: default-project { project: \"ENG\" } } }"},
        Case{{"config", "set", "default-project", kUuid},
             "config { command: set { command: default-project { project: \"" + kUuid + "\" } } }"},
        Case{{"context", "init", "--project", "ENG"},
             "context { command: init { project: \"ENG\", workspace: None } }"},
        Case{{"context", "init", "--workspace", "rel/dir", "--project", "ENG"},
             "context { command: init { project: \"ENG\", workspace: Some(\"rel/dir\") } }"},
        Case{{"context", "init", "--project="},
             "context { command: init { project: \"\", workspace: None } }"},
        Case{{"project", "list"}, "project { command: list {} }"},
        Case{{"workspace", "me"}, "workspace { command: me {} }"},
        Case{{"state", "list"}, "state { command: list { project_or_issue: None } }"},
        Case{{"state", "list", "ENG-42"},
             "state { command: list { project_or_issue: Some(\"ENG-42\") } }"},
        Case{{"state", "list", ""}, "state { command: list { project_or_issue: Some(\"\") } }"},
        Case{{"workpad", "get"}, "workpad { command: get { identifier: None } }"},
        Case{{"workpad", "get", "ENG-42"},
             "workpad { command: get { identifier: Some(\"ENG-42\") } }"},
        Case{{"workpad", "update", "--body-file", "notes.md"},
             "workpad { command: update { identifier: None, body_file: \"notes.md\" } }"},
        Case{{"workpad", "update", "ENG-42", "--body-file", "notes.md"},
             "workpad { command: update { identifier: Some(\"ENG-42\"), body_file: \"notes.md\" } "
             "}"},
        Case{{"workpad", "update", "--body-file", "notes.md", "ENG-42"},
             "workpad { command: update { identifier: Some(\"ENG-42\"), body_file: "
             "\"notes.md\" } }"}));

// The record's field order decides the text, not the order typed: `--runner bot --json` still
// prints json first. The tab keeps its blanks and capitals, so any trimming or matching has to
// come after parsing. `remove` accepts --local-only with or without --all, so the parser ties
// neither flag to the other.
INSTANTIATE_TEST_SUITE_P(
    Leaves, CommandTable,
    ::testing::Values(
        Case{{"install"}, "install { skip_linger: false }"},
        Case{{"install", "--skip-linger"}, "install { skip_linger: true }"},
        Case{{"uninstall"}, "uninstall {}"}, Case{{"start"}, "start {}"}, Case{{"stop"}, "stop {}"},
        Case{{"restart"}, "restart {}"}, Case{{"status"}, "status { json: false }"},
        Case{{"status", "--json"}, "status { json: true }"},
        Case{{"tui"}, "tui { no_onboarding: false, tab: None }"},
        Case{{"tui", "--no-onboarding", "--tab", "  Approvals "},
             "tui { no_onboarding: true, tab: Some(\"  Approvals \") }"},
        Case{{"doctor"}, "doctor { json: false, runner: None }"},
        Case{{"doctor", "--runner", "bot", "--json"},
             "doctor { json: true, runner: Some(\"bot\") }"},
        Case{{"update", "--check", "--restart"}, "update { check: true, restart: true }"},
        Case{{"remove"}, "remove { all: false, local_only: false }"},
        Case{{"remove", "--local-only"}, "remove { all: false, local_only: true }"},
        Case{{"remove", "--all", "--local-only"}, "remove { all: true, local_only: true }"},
        Case{{"__run"}, "__run { offline: false }"},
        Case{{"__run", "--offline"}, "__run { offline: true }"}));

// The place of a word decides its meaning. `--json` before the first message word sets the flag,
// and after it becomes one more element of the message. A leading `--` is dropped and lets the
// message begin with `-x`, but a `--` after `hello` is kept as a word. One argument with a blank
// inside stays one element. The timeout is 180 when absent, 0 is accepted, `+30` gives 30, and the
// last row is the 64-bit maximum.
INSTANTIATE_TEST_SUITE_P(
    Ai, CommandTable,
    ::testing::Values(
        Case{{"ai", "--json", "create", "an", "issue"},
             "ai { message: [\"create\", \"an\", \"issue\"], json: true, timeout: 180 }"},
        // After the first word everything belongs to the message.
        Case{{"ai", "create", "an", "issue", "--json"},
             "ai { message: [\"create\", \"an\", \"issue\", \"--json\"], json: false, timeout: 180 "
             "}"},
        Case{{"ai", "hi", "--timeout", "5", "--log", "debug"},
             "ai { message: [\"hi\", \"--timeout\", \"5\", \"--log\", \"debug\"], json: false, "
             "timeout: 180 }"},
        Case{{"ai", "--", "-x", "hello"},
             "ai { message: [\"-x\", \"hello\"], json: false, timeout: 180 }"},
        Case{{"ai", "hello", "--", "world"},
             "ai { message: [\"hello\", \"--\", \"world\"], json: false, timeout: 180 }"},
        Case{{"ai", "hello world"}, "ai { message: [\"hello world\"], json: false, timeout: 180 }"},
        Case{{"ai", "--timeout", "0", "hi"}, "ai { message: [\"hi\"], json: false, timeout: 0 }"},
        Case{{"ai", "--timeout=+30", "hi"}, "ai { message: [\"hi\"], json: false, timeout: 30 }"},
        Case{{"ai", "--timeout", "18446744073709551615", "hi"},
             "ai { message: [\"hi\"], json: false, timeout: 18446744073709551615 }"}));

// Values that begin with a hyphen are attached with `=`, as in `--order-by=-created_at`, and a
// query that begins with one follows `--`. per_page covers both ends of a 32-bit unsigned number,
// 0 and 4294967295. `patch` with only an identifier parses, with all four changes None. In
// `search`, status falls back to "all" and so has no None. Priority, state and since are kept as
// typed text. The two attach commands wrap their fields in an inner `args` record.
INSTANTIATE_TEST_SUITE_P(
    Issue, CommandTable,
    ::testing::Values(
        Case{{"issue", "get", "ENG-42"}, "issue { command: get { identifier: \"ENG-42\" } }"},
        Case{{"issue", "get", kUuid}, "issue { command: get { identifier: \"" + kUuid + "\" } }"},
        Case{{"issue", "re-tick", "ENG-42"},
             "issue { command: re-tick { identifier: \"ENG-42\" } }"},
        Case{{"issue", "create", "--title", "T"},
             "issue { command: create { project: None, title: \"T\", description: None, priority: "
             "None, state: None } }"},
        Case{{"issue", "create", "--title=", "--project", "ENG", "--description", "d", "--priority",
              "critical", "--state", "Todo"},
             "issue { command: create { project: Some(\"ENG\"), title: \"\", description: "
             "Some(\"d\"), priority: Some(\"critical\"), state: Some(\"Todo\") } }"},
        Case{{"issue", "list", "--project", "P"},
             "issue { command: list { project: \"P\", cursor: None, per_page: None, order_by: "
             "None } }"},
        Case{{"issue", "list", "--project", "P", "--per-page", "0", "--cursor", "c1",
              "--order-by=-created_at"},
             "issue { command: list { project: \"P\", cursor: Some(\"c1\"), per_page: Some(0), "
             "order_by: Some(\"-created_at\") } }"},
        Case{{"issue", "list", "--project", "P", "--per-page", "4294967295"},
             "issue { command: list { project: \"P\", cursor: None, per_page: Some(4294967295), "
             "order_by: None } }"},
        Case{{"issue", "patch", "ENG-42"},
             "issue { command: patch { identifier: \"ENG-42\", state: None, title: None, "
             "description: None, priority: None } }"},
        Case{{"issue", "patch", "ENG-42", "--state", "Done", "--title", "t", "--description", "d",
              "--priority", "high"},
             "issue { command: patch { identifier: \"ENG-42\", state: Some(\"Done\"), title: "
             "Some(\"t\"), description: Some(\"d\"), priority: Some(\"high\") } }"},
        Case{{"issue", "move", "ENG-42", "--project", "OPS"},
             "issue { command: move { identifier: \"ENG-42\", project: \"OPS\" } }"},
        Case{{"issue", "search", "login bug"},
             "issue { command: search { query: \"login bug\", project: None, status: \"all\", "
             "since: None, limit: None, sort: None } }"},
        Case{{"issue", "search", "q", "--status", "open", "--limit", "5", "--project", "ENG",
              "--since", "2025-01-01T00:00:00Z", "--sort=-created"},
             "issue { command: search { query: \"q\", project: Some(\"ENG\"), status: \"open\", "
             "since: Some(\"2025-01-01T00:00:00Z\"), limit: Some(5), sort: Some(\"-created\") } }"},
        Case{{"issue", "search", "--", "-exclude"},
             "issue { command: search { query: \"-exclude\", project: None, status: \"all\", "
             "since: None, limit: None, sort: None } }"},
        Case{{"issue", "attach-review", "ENG-42", "--url", "https://r/1"},
             "issue { command: attach-review { args: { identifier: \"ENG-42\", url: "
             "\"https://r/1\" } } }"},
        Case{{"issue", "attach-pr", "ENG-42", "--url", "https://r/1"},
             "issue { command: attach-pr { args: { identifier: \"ENG-42\", url: \"https://r/1\" } "
             "} }"}));

// The body and speaker options print as nested records inside the command. `--body ""` counts as
// given and yields Some(""), so an empty body is distinct from an absent one. For --body-file the
// record holds only the path, not the file's contents. A blank --as-agent and an empty
// --agent-run-id also arrive unchanged. In `update` the two positionals fill in order, first the
// identifier and then the comment id.
INSTANTIATE_TEST_SUITE_P(
    Comment, CommandTable,
    ::testing::Values(
        Case{{"comment", "list", "ENG-42"}, "comment { command: list { identifier: \"ENG-42\" } }"},
        Case{{"comment", "add", "ENG-42", "--body", "hi"},
             "comment { command: add { identifier: \"ENG-42\", body: { body: Some(\"hi\"), "
             "body_file: None }, speaker: { as_agent: None, agent_run_id: None }, fold: false } }"},
        Case{{"comment", "add", "ENG-42", "--body", "hi", "--fold"},
             "comment { command: add { identifier: \"ENG-42\", body: { body: Some(\"hi\"), "
             "body_file: None }, speaker: { as_agent: None, agent_run_id: None }, fold: true } }"},
        Case{{"comment", "add", "ENG-42", "--body", ""},
             "comment { command: add { identifier: \"ENG-42\", body: { body: Some(\"\"), "
             "body_file: None }, speaker: { as_agent: None, agent_run_id: None }, fold: false } }"},
        Case{{"comment", "add", "ENG-42", "--body-file", "missing.md", "--agent-run-id", "r1"},
             "comment { command: add { identifier: \"ENG-42\", body: { body: None, body_file: "
             "Some(\"missing.md\") }, speaker: { as_agent: None, agent_run_id: Some(\"r1\") }, "
             "fold: false } }"},
        Case{{"comment", "add", "ENG-42", "--body", "hi", "--as-agent", "  ", "--agent-run-id="},
             "comment { command: add { identifier: \"ENG-42\", body: { body: Some(\"hi\"), "
             "body_file: None }, speaker: { as_agent: Some(\"  \"), agent_run_id: Some(\"\") }, "
             "fold: false } }"},
        Case{{"comment", "update", "ENG-42", "abc", "--body", "hi"},
             "comment { command: update { identifier: \"ENG-42\", comment_id: \"abc\", body: { "
             "body: Some(\"hi\"), body_file: None } } }"}));

// The five bootstrap rows give one UUID with hyphens, in capitals, without hyphens, in braces and
// with the urn:uuid: prefix, and each must print as kUuid. The field is bare because it holds a
// parsed UUID, not text. machine_token_stdin is true whether or not its flag is typed. `enroll`
// nests the four engine options under engine_paths, while `rebind` prints the same four directly.
// The row with byte 0xFE shows that a working directory need not be UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Managed, CommandTable,
    ::testing::Values(
        Case{{"__managed", "bootstrap", "--cloud-url", "u", "--workspace", "w", "--dev-machine-id",
              kUuid},
             "__managed { command: bootstrap { cloud_url: \"u\", workspace: \"w\", "
             "dev_machine_id: " +
                 kUuid + ", machine_token_stdin: true } }"},
        Case{
            {"__managed", "bootstrap", "--cloud-url", "", "--workspace", "w", "--dev-machine-id",
             "67E55044-10B1-426F-9247-BB680E5FE0C8", "--machine-token-stdin"},
            "__managed { command: bootstrap { cloud_url: \"\", workspace: \"w\", dev_machine_id: " +
                kUuid + ", machine_token_stdin: true } }"},
        Case{{"__managed", "bootstrap", "--cloud-url", "u", "--workspace", "w", "--dev-machine-id",
              "67e5504410b1426f9247bb680e5fe0c8"},
             "__managed { command: bootstrap { cloud_url: \"u\", workspace: \"w\", "
             "dev_machine_id: " +
                 kUuid + ", machine_token_stdin: true } }"},
        Case{{"__managed", "bootstrap", "--cloud-url", "u", "--workspace", "w", "--dev-machine-id",
              "{" + kUuid + "}"},
             "__managed { command: bootstrap { cloud_url: \"u\", workspace: \"w\", "
             "dev_machine_id: " +
                 kUuid + ", machine_token_stdin: true } }"},
        Case{{"__managed", "bootstrap", "--cloud-url", "u", "--workspace", "w",
              "--dev-machine-id=urn:uuid:" + kUuid},
             "__managed { command: bootstrap { cloud_url: \"u\", workspace: \"w\", "
             "dev_machine_id: " +
                 kUuid + ", machine_token_stdin: true } }"},
        Case{{"__managed", "enroll", "--workspace", "w", "--project", "p", "--engine", "/e",
              "--codex-home", "/c", "--path-prepend", "/b", "--model-token-file", "/t",
              "--working-dir", "/src"},
             "__managed { command: enroll { workspace: \"w\", project: \"p\", engine_paths: { "
             "engine: \"/e\", codex_home: \"/c\", path_prepend: \"/b\", model_token_file: \"/t\" "
             "}, working_dir: \"/src\", name: None, host_label: None } }"},
        Case{{"__managed",          "enroll", "--workspace",   "w",    "--project",      "p",
              "--engine",           "/e",     "--codex-home",  "/c",   "--path-prepend", "/b",
              "--model-token-file", "/t",     "--working-dir", "\xfe", "--name",         "desk",
              "--host-label",       "lab"},
             "__managed { command: enroll { workspace: \"w\", project: \"p\", engine_paths: { "
             "engine: \"/e\", codex_home: \"/c\", path_prepend: \"/b\", model_token_file: \"/t\" "
             "}, working_dir: " +
                 not_utf8_path_text("\\xFE", "") +
                 ", name: Some(\"desk\"), host_label: Some(\"lab\") } }"},
        Case{{"__managed", "remove", "--workspace", "w", "--project", "p"},
             "__managed { command: remove { workspace: \"w\", project: \"p\" } }"},
        Case{{"__managed", "model-token", "--file", "does/not/exist"},
             "__managed { command: model-token { file: \"does/not/exist\" } }"},
        Case{{"__managed", "rebind", "--engine", "/e", "--codex-home", "/c", "--path-prepend", "/b",
              "--model-token-file", "/t"},
             "__managed { command: rebind { engine: \"/e\", codex_home: \"/c\", path_prepend: "
             "\"/b\", model_token_file: \"/t\" } }"}));

// The global options: accepted at any depth, environment fallback, default.
struct GlobalCase {
  std::vector<std::string> argv;
  // Environment values for this parse, given to parse_for_test together with the words.
  std::map<std::string, std::string> env;
  // It starts at config_dir and includes the brace that closes the whole text.
  std::string expected_tail;  // the Cli text after the command
};

// A separate fixture, because these rows also need an environment and check only the end of the
// text.
class GlobalOptions : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalOptions, ReachTheRoot) {
  const GlobalCase& c = GetParam();
  test_util::Parsed p = parse_for_test(c.argv, c.env);
  // The remaining steps read the text of a successful parse, so stop here otherwise and print what
  // came back.
  ASSERT_TRUE(p.ok) << p.text;
  std::string text = p.text;
  // Search from the end: the command's own text comes first and might contain the same characters,
  // for example in a message.
  std::size_t at = text.rfind("config_dir:");
  // substr throws std::out_of_range when given npos, so the position has to be checked first.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at), c.expected_tail);
}

// The rows fix the precedence: command line, then environment, then default. With
// KORVEL_LOG=debug, `--log trace` gives trace, and without it debug. Each option is resolved on
// its own, so config_dir can come from the environment while data_dir comes from the command line.
// When --log appears both before and after the subcommand, the later value b wins over a. The
// level is not checked during parsing. The first row has no words at all, and it must still parse.
INSTANTIATE_TEST_SUITE_P(
    All, GlobalOptions,
    ::testing::Values(GlobalCase{{}, {}, "config_dir: None, data_dir: None, log: \"info\" }"},
                      GlobalCase{{"status"},
                                 {{"KORVEL_LOG", "debug"}},
                                 "config_dir: None, data_dir: None, log: \"debug\" }"},
                      GlobalCase{{"--log", "trace", "status"},
                                 {{"KORVEL_LOG", "debug"}},
                                 "config_dir: None, data_dir: None, log: \"trace\" }"},
                      GlobalCase{{"status", "--config-dir", "D"},
                                 {},
                                 "config_dir: Some(\"D\"), data_dir: None, log: \"info\" }"},
                      GlobalCase{{"runner", "list", "--log", "debug"},
                                 {},
                                 "config_dir: None, data_dir: None, log: \"debug\" }"},
                      GlobalCase{{"--log", "a", "runner", "list", "--log", "b"},
                                 {},
                                 "config_dir: None, data_dir: None, log: \"b\" }"},
                      GlobalCase{{"--log", "not-a-level", "status"},
                                 {},
                                 "config_dir: None, data_dir: None, log: \"not-a-level\" }"},
                      GlobalCase{
                          {"issue", "get", "X", "--data-dir=/d"},
                          {{"KORVEL_CONFIG_DIR", "/c"}, {"KORVEL_DATA_DIR", "/e"}},
                          "config_dir: Some(\"/c\"), data_dir: Some(\"/d\"), log: \"info\" }"},
                      // An empty environment value counts as unset.
                      GlobalCase{{"status"},
                                 {{"KORVEL_LOG", ""}, {"KORVEL_CONFIG_DIR", ""}},
                                 "config_dir: None, data_dir: None, log: \"info\" }"},
                      // After the first word of `ai`, a global option is part of the message.
                      GlobalCase{{"ai", "hi", "--log", "debug"},
                                 {},
                                 "config_dir: None, data_dir: None, log: \"info\" }"}));

// Gives both commands the same words and checks that they select different alternatives of the
// variant but fill equal argument records.
TEST(CommandTable, AttachPrAndAttachReviewDifferOnlyInTheirMember) {
  auto review = parse_for_test({"issue", "attach-review", "E-1", "--url", "u"});
  auto pr = parse_for_test({"issue", "attach-pr", "E-1", "--url", "u"});
  // Both results must hold a command before it is dereferenced below. They are kept in named
  // variables because r and p are references into them.
  ASSERT_TRUE(review.ok && pr.ok);
  const auto& r = std::get<IssueArgs>(*review.cli->command).command;
  const auto& p = std::get<IssueArgs>(*pr.cli->command).command;
  // The indexes are zero-based positions in the variant of issue commands, so inserting or moving
  // an alternative ahead of these two changes the numbers.
  EXPECT_EQ(r.index(), 6u);
  EXPECT_EQ(p.index(), 7u);
  // The two alternatives are different types, so their `args` are compared as text. std::get
  // throws if the variant holds another alternative.
  EXPECT_EQ(record_text(std::get<issue::AttachReview>(r).args),
            record_text(std::get<issue::AttachPr>(p).args));
}

// Samples the lookup from both sides, including the two names that begin with underscores. EXPECT
// lets the loop go on after a failure, and the streamed name tells which entry it was.
TEST(CommandTable, HasSubcommandKnowsExactlyTheTopLevelNames) {
  for (const char* name : {"auth", "connect", "__run", "__managed", "workspace"}) {
    EXPECT_TRUE(command_has_subcommand(name)) << name;
  }
  // The match must be exact: a different case (`Auth`), a prefix (`aut`) and the empty string all
  // fail. `login` exists only beneath `auth`, and `help` does not count as a command here.
  for (const char* name : {"help", "", "Auth", "aut", "login"}) {
    EXPECT_FALSE(command_has_subcommand(name)) << name;
  }
}

}  // namespace grammar_table_test
}  // namespace korvel::cli
