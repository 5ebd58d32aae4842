/*
 * Declares the options of the top-level commands without subcommands and turns their parsed
 * matches into typed records. Each command that takes options has a pair of functions: the augment
 * half describes the options on a CommandSpec, and the from_arg_matches half later takes the
 * values out of ArgMatches. The two halves are joined by nothing but the option id strings and the
 * value kinds, so a rename or a change of kind has to be made in both, and in the record's fields
 * in the header.
 */
#include "cli/leaf_args.h"

namespace korvel::cli {

void ai_args_augment(CommandSpec& cmd) {
  cmd.add_group("AiArgs", {"message", "json", "timeout"});
  // A required trailing positional takes the rest of the line as words, so `korvel ai fix the bug`
  // arrives as three or more entries of message, and one quoted sentence arrives as a single
  // entry.
  cmd.add(
      positional("message").with_value_name("COMMAND").make_required().make_trailing().with_help(
          "The command / question to send to the cloud AI assistant. Everything "
          "after `ai` is joined into one message, so quoting is optional: `korvel "
          "ai \"create an issue for the login bug\"` and `korvel ai create an issue "
          "for the login bug` are equivalent"));
  cmd.add(flag("json").with_help(
      "Emit the raw turn result as a single JSON document instead of the human-readable "
      "transcript"));
  // The default is written twice, as the text "180" here and as the initial value of
  // AiArgs::timeout in the header. Keep the two equal. The U64 kind goes with take_u64 in the
  // reading half.
  cmd.add(option("timeout", ValueKind::U64)
              .with_default("180")
              .with_help("Give up waiting for the assistant after this many seconds. The turn "
                         "may still complete in the cloud; only the local wait is bounded"));
}

Result<AiArgs> ai_args_from_arg_matches(ArgMatches& m) {
  AiArgs a;
  // The words stay a list in command-line order; they are not joined into one message here.
  a.message = m.take_text_list("message");
  TRY_ASSIGN(a.json, m.take_flag("json"));
  TRY_ASSIGN(a.timeout, m.take_u64("timeout"));
  return a;
}

void status_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"json"});
  cmd.add(flag("json").with_help("Print JSON instead of a human summary"));
}

Result<status::Args> status_args_from_arg_matches(ArgMatches& m) {
  status::Args a;
  TRY_ASSIGN(a.json, m.take_flag("json"));
  return a;
}

void tui_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"no_onboarding", "tab"});
  // The flag stays declared and is still read into the record, so an old command line that carries
  // it continues to parse.
  cmd.add(flag("no_onboarding")
              .make_hidden()
              .with_help("Deprecated: onboarding is now inline on the Config tab and there is no "
                         "separate splash screen to skip. Retained as a no-op so existing scripts "
                         "and systemd units don't break"));
  // Declared as plain text: neither the name nor the index is checked in this pair, so a value
  // such as `9` reaches the command unchanged.
  cmd.add(option("tab").with_help(
      "Open directly into the given tab. Accepts the canonical name (`runner`, `config`, `runs`, "
      "`approvals`) or a 1-based index (`1`–`4`). Defaults to `runner`"));
}

Result<tui_cmd::Args> tui_args_from_arg_matches(ArgMatches& m) {
  tui_cmd::Args a;
  TRY_ASSIGN(a.no_onboarding, m.take_flag("no_onboarding"));
  // An absent option stays an empty optional, and the `runner` default named in the help is not
  // filled in here.
  a.tab = m.take_optional_text("tab");
  return a;
}

void doctor_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"json", "runner"});
  cmd.add(flag("json").with_help("Emit a machine-readable JSON report"));
  cmd.add(option("runner").with_help(
      "Restrict per-runner checks (agent binary, agent auth) to the named runner. Without it, "
      "doctor walks every `[[runner]]` block and tags each result with the runner name. "
      "Daemon-wide checks (git, cloud reachability) always run once"));
}

Result<doctor::Args> doctor_args_from_arg_matches(ArgMatches& m) {
  doctor::Args a;
  TRY_ASSIGN(a.json, m.take_flag("json"));
  // No value means no restriction, which stays distinct from a runner that was named.
  a.runner = m.take_optional_text("runner");
  return a;
}

void update_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"check", "restart"});
  // The two flags are independent at this level. With `--check --restart` both fields become true,
  // and which one wins is up to the code that runs the command.
  cmd.add(flag("check").with_help(
      "Only report whether an update is available; do not download or swap the binary"));
  cmd.add(flag("restart").with_help(
      "After a successful swap, also restart the daemon so the new binary takes effect "
      "immediately. Default is to swap only and print a \"run `korvel restart` to apply\" hint"));
}

Result<update::Args> update_args_from_arg_matches(ArgMatches& m) {
  update::Args a;
  TRY_ASSIGN(a.check, m.take_flag("check"));
  TRY_ASSIGN(a.restart, m.take_flag("restart"));
  return a;
}

void remove_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"all", "local_only"});
  // Not marked as required for the parser: without the flag, parsing succeeds with all == false,
  // so the refusal has to come from the command itself.
  cmd.add(flag("all").with_help(
      "REQUIRED confirmation that you want to wipe ALL runners on this host and the dev-machine "
      "token. Without this flag the command refuses to do anything. Use `korvel runner remove "
      "<name>` to drop a single runner instead"));
  cmd.add(flag("local_only")
              .with_help("Delete local state without contacting the cloud. Runner and "
                         "dev-machine records remain in the cloud UI until the user removes them "
                         "there"));
}

Result<remove::Args> remove_args_from_arg_matches(ArgMatches& m) {
  remove::Args a;
  TRY_ASSIGN(a.all, m.take_flag("all"));
  TRY_ASSIGN(a.local_only, m.take_flag("local_only"));
  return a;
}

void install_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"skip_linger"});
  cmd.add(flag("skip_linger")
              .with_help("Skip the `sudo loginctl enable-linger` step (Linux only). Without "
                         "linger the daemon only starts at login, not at boot. Set this in CI / "
                         "unattended installs where a sudo password prompt would hang"));
}

Result<install::Args> install_args_from_arg_matches(ArgMatches& m) {
  install::Args a;
  TRY_ASSIGN(a.skip_linger, m.take_flag("skip_linger"));
  return a;
}

// An empty group is enough here because the records of these verbs have no fields, which is also
// why there is no reading half.
void service_verb_args_augment(CommandSpec& cmd) { cmd.add_group("Args"); }

void run_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"offline"});
  cmd.add(flag("offline").with_help(
      "Run without opening the cloud WS (local-only mode for debugging)"));
}

Result<run::Args> run_args_from_arg_matches(ArgMatches& m) {
  run::Args a;
  TRY_ASSIGN(a.offline, m.take_flag("offline"));
  return a;
}

}  // namespace korvel::cli
