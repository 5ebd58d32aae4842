// The command-line grammar as data: commands, their arguments and argument
// groups. The definition operations of each command (`*_augment`) fill these
// tables; the parser (parser.h) and the help renderer (help.h) walk them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

// What an argument's words turn into.
enum class ValueKind : std::uint8_t {
  Flag,  // no value; true when given, false otherwise (or its default)
  Text,  // valid UTF-8 text; empty accepted
  Path,  // any bytes the OS passes; empty refused as a missing value
  U32,   // decimal, 0..=4294967295
  U64,   // decimal, optional leading '+', 0..=18446744073709551615
  Uuid,  // the four UUID text forms
  Enum,  // one of a closed list of possible values
};

// One member of a closed value list as the parser knows it.
struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

struct ArgSpec {
  std::string id;
  std::string long_name;  // without "--"; empty for a positional
  char short_name = '\0';
  std::string value_name;
  std::string help;
  ValueKind kind = ValueKind::Text;
  std::span<const PossibleValue> possible_values;  // for ValueKind::Enum
  bool required = false;
  bool hidden = false;
  bool multiple = false;  // an option may repeat; a positional takes one or more words
  bool trailing = false;  // a positional that swallows every word after its first
  bool global = false;    // defined on the root, accepted at every depth
  std::optional<std::string> default_value;  // parsed like a typed value
  std::string env;                           // environment fallback (global options)

  bool is_positional() const { return long_name.empty() && short_name == '\0'; }
  bool takes_value() const { return kind != ValueKind::Flag; }

  // Builder steps, so definitions read like the tables they come from.
  ArgSpec& with_help(std::string text) {
    help = std::move(text);
    return *this;
  }
  ArgSpec& with_value_name(std::string name) {
    value_name = std::move(name);
    return *this;
  }
  ArgSpec& with_short(char c) {
    short_name = c;
    return *this;
  }
  ArgSpec& with_default(std::string value) {
    default_value = std::move(value);
    return *this;
  }
  ArgSpec& with_env(std::string name) {
    env = std::move(name);
    return *this;
  }
  ArgSpec& with_possible_values(std::span<const PossibleValue> values) {
    kind = ValueKind::Enum;
    possible_values = values;
    return *this;
  }
  ArgSpec& make_required() {
    required = true;
    return *this;
  }
  ArgSpec& make_hidden() {
    hidden = true;
    return *this;
  }
  ArgSpec& make_multiple() {
    multiple = true;
    return *this;
  }
  ArgSpec& make_trailing() {
    trailing = true;
    multiple = true;
    return *this;
  }
  ArgSpec& make_global() {
    global = true;
    return *this;
  }
};

// A long option `--<id with '_' as '-'>` whose value name is the id in capitals.
ArgSpec option(std::string_view id, ValueKind kind = ValueKind::Text);
// A long flag `--<id with '_' as '-'>`.
ArgSpec flag(std::string_view id);
// A positional argument whose value name is the id in capitals.
ArgSpec positional(std::string_view id, ValueKind kind = ValueKind::Text);

// Names the arguments of one record. Only a group marked required adds a rule:
// exactly one member (or at least one, when `multiple`) must be given.
struct ArgGroupSpec {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // empty: the long help shows `about`
  std::string version;     // root only: enables -V/--version
  bool hidden = false;
  bool subcommand_required = false;
  bool help_when_bare = false;  // named without a subcommand: its help as a usage error
  std::vector<ArgSpec> args;
  std::vector<ArgGroupSpec> groups;
  std::vector<CommandSpec> subcommands;

  CommandSpec() = default;
  explicit CommandSpec(std::string n) : name(std::move(n)) {}

  CommandSpec& add(ArgSpec arg) {
    args.push_back(std::move(arg));
    return *this;
  }
  CommandSpec& add_group(std::string id, std::vector<std::string> members = {}) {
    groups.push_back(ArgGroupSpec{std::move(id), std::move(members), false, true});
    return *this;
  }
  CommandSpec& with_about(std::string text) {
    about = std::move(text);
    return *this;
  }
  CommandSpec& with_long_about(std::string text) {
    long_about = std::move(text);
    return *this;
  }
  CommandSpec& make_hidden() {
    hidden = true;
    return *this;
  }
  // The settings every command group carries.
  CommandSpec& make_group() {
    subcommand_required = true;
    help_when_bare = true;
    return *this;
  }
  CommandSpec& add_subcommand(CommandSpec sub) {
    subcommands.push_back(std::move(sub));
    return *this;
  }

  const ArgSpec* find_arg(std::string_view id) const;
  const ArgSpec* find_long(std::string_view long_name) const;
  const ArgSpec* find_short(char c) const;
  const CommandSpec* find_subcommand(std::string_view name) const;
};

// "config_dir" -> "config-dir"; "config_dir" -> "CONFIG_DIR".
std::string long_name_of(std::string_view id);
std::string value_name_of(std::string_view id);

}  // namespace korvel::cli
