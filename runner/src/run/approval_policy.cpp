#include "run/approval_policy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dirs.h"
#include "run/shell_words.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPolicyTarget = "korvel::approval::policy";

constexpr std::array<std::string_view, 17> kReadOnlyWords = {
    "ls",   "wc",   "rg",   "cat",  "pwd",  "env",   "head",   "tail",  "grep",
    "find", "file", "stat", "echo", "date", "which", "whoami", "printf"};

// The text trimmed, with every run of Unicode white space as one U+0020.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    util::DecodedChar c = util::decode_utf8_at(text, pos);
    if (c.length == 0) break;
    if (c.valid && util::is_white_space(c.code_point)) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

bool is_separator(char c) {
  switch (c) {
    case ';':
    case '&':
    case '|':
    case '`':
    case '>':
    case '<':
    case '\n':
    case '\r':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// The simple commands of a command line: the segments between operators.
std::vector<std::string> simple_commands(std::string_view command) {
  std::vector<std::string> out;
  std::string current;
  for (char c : command) {
    if (is_separator(c)) {
      out.push_back(collapse_white_space(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(collapse_white_space(current));
  return out;
}

// The words of one simple command: as the shell splits them where it can,
// else at white space.
std::vector<std::string> words_of(const std::string& simple) {
  if (auto split = split_shell_words(simple)) return std::move(split->words);
  std::vector<std::string> out;
  for (std::string_view w : util::split_white_space(simple)) out.emplace_back(w);
  return out;
}

std::string join_from(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

bool listed(std::string_view list, std::string_view word) {
  for (std::string_view item : util::split_white_space(list)) {
    if (item == word) return true;
  }
  return false;
}

// A program that runs the rest of its command line as another command, with
// those of its options that take a value, so that the value is not taken for
// the command ("nice -n 10 sudo ls", "timeout -k 5 10 git push").
struct CommandRunner {
  std::string_view name;
  std::string_view short_with_value;  // option letters: "-n 10", "-n10"
  std::string_view long_with_value;   // "--adjustment 10", "--adjustment=10"
  int operands = 0;                   // words before the command (a duration)
  bool as_root = false;               // runs it with root's rights, as sudo does
};

constexpr std::array<CommandRunner, 16> kCommandRunners = {{
    {"env", "uCS", "--unset --chdir --split-string"},
    {"nice", "n", "--adjustment"},
    {"ionice", "cnpPu", "--class --classdata --pid --pgid --uid"},
    {"timeout", "sk", "--signal --kill-after", 1},
    {"stdbuf", "ioe", "--input --output --error"},
    {"setsid", "", ""},
    {"nohup", "", ""},
    {"time", "fo", "--format --output"},
    {"command", "", ""},
    {"builtin", "", ""},
    {"exec", "a", ""},
    {"xargs", "adEILnPs",
     "--arg-file --delimiter --eof --replace --max-lines --max-args --max-procs --max-chars "
     "--process-slot-var"},
    {"doas", "uC", "", 0, true},
    {"pkexec", "", "--user", 0, true},
    {"chroot", "", "--userspec --groups", 1, true},
    {"unshare", "SGRw",
     "--setuid --setgid --root --wd --map-user --map-group --map-users "
     "--map-groups --propagation",
     0, true},
}};

const CommandRunner* command_runner(std::string_view word) {
  for (const CommandRunner& r : kCommandRunners) {
    if (program_name(word) == r.name) return &r;
  }
  return nullptr;
}

// Words of the shell's grammar that may stand before a command.
bool is_reserved_word(std::string_view word) {
  return listed("! { } if then else elif while until do", word);
}

// The command without what runs it: leading assignments and reserved words,
// and the command runners above with their own options and operands; the
// program's path reduced to its last component. "env -S" splits its value
// into the words it runs. "FOO=1 nice -n 10 /usr/bin/sudo ls" -> "sudo ls".
std::vector<std::string> without_runners(std::vector<std::string> words, bool* as_root = nullptr) {
  std::size_t i = 0;
  for (;;) {
    while (i < words.size() && (is_assignment_word(words[i]) || is_reserved_word(words[i]))) ++i;
    const CommandRunner* runner = i < words.size() ? command_runner(words[i]) : nullptr;
    if (runner == nullptr) break;
    if (runner->as_root && as_root != nullptr) *as_root = true;
    ++i;
    int operands = runner->operands;
    while (i < words.size()) {
      const std::string w = words[i];
      if (w == "--") {
        ++i;
        break;
      }
      std::optional<std::string> value;  // of an option that takes one
      std::size_t taken = 1;
      if (w.starts_with("--")) {
        const std::size_t eq = w.find('=');
        if (listed(runner->long_with_value, w.substr(0, eq))) {
          if (eq != std::string::npos) {
            value = w.substr(eq + 1);
          } else if (i + 1 < words.size()) {
            value = words[i + 1];
            taken = 2;
          }
        }
      } else if (w.size() > 1 && w[0] == '-') {
        // A bundle of letters ends at the first that takes a value: the rest
        // of the word, or else the next word, is that value.
        for (std::size_t k = 1; k < w.size(); ++k) {
          if (runner->short_with_value.find(w[k]) == std::string_view::npos) continue;
          if (k + 1 < w.size()) {
            value = w.substr(k + 1);
          } else if (i + 1 < words.size()) {
            value = words[i + 1];
            taken = 2;
          }
          break;
        }
      } else if (runner->name == "env" && is_assignment_word(w)) {
      } else if (operands > 0) {
        --operands;
      } else {
        break;
      }
      const bool splits =
          runner->name == "env" && value && (w.starts_with("-S") || w.starts_with("--split"));
      if (!splits) {
        i += taken;
        continue;
      }
      // "env -S 'sudo ls'": the value's words take the option's place.
      std::vector<std::string> inner = words_of(*value);
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i + taken),
                                    words.end());
      words.resize(i);
      words.insert(words.end(), inner.begin(), inner.end());
      words.insert(words.end(), rest.begin(), rest.end());
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  if (!words.empty()) words[0] = std::string(program_name(words[0]));
  return words;
}

// git's options before its subcommand that take the next word as their value.
constexpr std::string_view kGitOptionsWithValue =
    "-C -c --git-dir --work-tree --namespace --config-env --super-prefix --attr-source";

// NAME=value words of a command line, wherever they stand (before a
// command, after env or export): what git may read of its environment.
using LineEnv = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> env_value(const LineEnv& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// Aliases a git command line can define for itself: "-c alias.NAME=MEANING",
// "--config-env alias.NAME=VARIABLE", and the configuration git takes from
// its environment (GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n, GIT_CONFIG_PARAMETERS).
// Names are compared as git does, without case.
using GitAliases = std::vector<std::pair<std::string, std::string>>;

void add_alias_setting(GitAliases& aliases, std::string_view key, std::string_view meaning) {
  const std::string k = util::ascii_lower(key);
  if (!k.starts_with("alias.") || k.size() == 6) return;
  aliases.emplace_back(k.substr(6), std::string(meaning));
}

void add_alias_from_config_env(GitAliases& aliases, std::string_view setting, const LineEnv& env) {
  const std::size_t eq = setting.find('=');
  if (eq == std::string_view::npos) return;
  const std::string variable(setting.substr(eq + 1));
  std::optional<std::string> value = env_value(env, variable);
  if (!value) {
    if (const char* inherited = std::getenv(variable.c_str())) value = inherited;
  }
  if (value) add_alias_setting(aliases, setting.substr(0, eq), *value);
}

GitAliases aliases_from_environment(const LineEnv& env) {
  GitAliases aliases;
  constexpr std::string_view kKey = "GIT_CONFIG_KEY_";
  for (const auto& [name, value] : env) {
    if (!name.starts_with(kKey)) continue;
    const std::string index = name.substr(kKey.size());
    if (auto meaning = env_value(env, "GIT_CONFIG_VALUE_" + index)) {
      add_alias_setting(aliases, value, *meaning);
    }
  }
  // 'alias.p'='push' 'core.x'='y' ...
  if (auto parameters = env_value(env, "GIT_CONFIG_PARAMETERS")) {
    if (auto split = split_shell_words(*parameters)) {
      for (const std::string& setting : split->words) {
        const std::size_t eq = setting.find('=');
        if (eq != std::string::npos)
          add_alias_setting(aliases, setting.substr(0, eq), setting.substr(eq + 1));
      }
    }
  }
  return aliases;
}

// Removes git's global options from the front of `args`, keeping the alias
// settings among them.
std::size_t skip_git_options(const std::vector<std::string>& args, std::size_t i,
                             GitAliases& aliases, const LineEnv& env) {
  while (i < args.size() && args[i].starts_with('-')) {
    const std::string& w = args[i];
    if (w == "--") return i + 1;
    const bool takes_next = listed(kGitOptionsWithValue, w) && i + 1 < args.size();
    if (takes_next && w == "-c") {
      const std::string& setting = args[i + 1];
      const std::size_t eq = setting.find('=');
      if (eq != std::string::npos)
        add_alias_setting(aliases, setting.substr(0, eq), setting.substr(eq + 1));
    }
    if (takes_next && w == "--config-env") add_alias_from_config_env(aliases, args[i + 1], env);
    if (w.starts_with("--config-env=")) add_alias_from_config_env(aliases, w.substr(13), env);
    i += takes_next ? 2 : 1;
  }
  return i;
}

// An alias that names an alias is followed this often.
constexpr int kMaxAliasDepth = 10;

// git's command with its global options removed ("git -C . -c k=v --no-pager
// push" -> "git push"). An alias the command defines for itself is replaced
// by what it stands for, and so is an alias that alias names; a shell alias
// ("!...") is a command line of its own (`nested`). git's plumbing that
// pushes ("send-pack", "http-push") is named as the push it is.
std::vector<std::string> without_git_options(const std::vector<std::string>& words,
                                             const LineEnv& env, std::vector<std::string>& nested) {
  GitAliases aliases = aliases_from_environment(env);
  std::vector<std::string> rest(words.begin() + 1, words.end());
  std::size_t i = skip_git_options(rest, 0, aliases, env);
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
  for (int depth = 0; depth < kMaxAliasDepth && !rest.empty(); ++depth) {
    const std::string name = util::ascii_lower(rest[0]);
    const std::string* meaning = nullptr;
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
      if (it->first == name) {
        meaning = &it->second;
        break;
      }
    }
    if (meaning == nullptr) break;
    if (meaning->starts_with('!')) {
      nested.push_back(meaning->substr(1) + " " + join_from(rest, 1));
      break;
    }
    std::vector<std::string> expanded = words_of(*meaning);
    rest.erase(rest.begin());
    rest.insert(rest.begin(), expanded.begin(), expanded.end());
    // What an alias expands to may start with global options of its own.
    i = skip_git_options(rest, 0, aliases, env);
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!rest.empty() && (rest[0] == "send-pack" || rest[0] == "http-push")) rest[0] = "push";
  std::vector<std::string> out{"git"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The script of "sh|bash|... [options] -c SCRIPT [arguments]", whatever the
// options around "-c" and the arguments after the script.
std::optional<std::string> shell_script(const std::vector<std::string>& words) {
  if (words.empty() || !is_shell_program(words[0])) return std::nullopt;
  bool runs_script = false;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w == "-") {
      ++i;
      break;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
    if (w.starts_with("--")) {
      if (w == "--rcfile" || w == "--init-file") ++i;
      continue;
    }
    if (w[0] == '-' && w.find('c') != std::string::npos) runs_script = true;
    // "-o NAME", "-O NAME": the option's name is the next word.
    if (w.back() == 'o' || w.back() == 'O') ++i;
  }
  if (!runs_script || i >= words.size()) return std::nullopt;
  return words[i];
}

// A shell run with no script file: it runs what it reads ("sh", "bash -s
// x", "sh -", "bash -o pipefail").
bool shell_reads_its_input(const std::vector<std::string>& words) {
  if (words.empty() || !is_shell_program(words[0])) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-" || w == "-s") return true;
    if (w == "--") return i + 1 >= words.size();
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) return false;
    if (w.starts_with("--")) continue;
    if (w.find('s') != std::string::npos) return true;
    if (w.back() == 'o' || w.back() == 'O') ++i;
  }
  return true;
}

// "su" and "runuser" run a command line as root: the script of "-c" /
// "--command", or for "runuser -u USER [--] COMMAND..." the words after.
std::optional<std::string> switch_user_command(const std::vector<std::string>& words) {
  bool user_form = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" && user_form) return join_from(words, i + 1);
    if (w.starts_with("--command=")) return w.substr(10);
    if ((w == "--command" || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.back() == 'c')) &&
        i + 1 < words.size()) {
      return words[i + 1];
    }
    if (w == "-u" || w == "--user" || w == "-g" || w == "--group" || w == "-G" ||
        w == "--supp-group" || w == "-s" || w == "--shell" || w == "-w" ||
        w == "--whitelist-environment") {
      if (w == "-u" || w == "--user") user_form = true;
      ++i;
      continue;
    }
    if (user_form && !w.starts_with('-')) return join_from(words, i);
  }
  return std::nullopt;
}

// What "echo" or "printf" writes, for a line that pipes it into a shell: the
// escapes decoded, printf's conversions filled with its arguments in turn.
std::optional<std::string> printed_text(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  if (words[0] == "echo") {
    std::size_t i = 1;
    while (i < words.size() && (words[i] == "-n" || words[i] == "-e" || words[i] == "-E" ||
                                words[i] == "-ne" || words[i] == "-en")) {
      ++i;
    }
    return decode_backslash_escapes(join_from(words, i), EscapeStyle::kEcho);
  }
  if (words[0] != "printf" || words.size() < 2) return std::nullopt;
  std::size_t first = words[1] == "--" ? 2 : 1;
  if (first >= words.size()) return std::nullopt;
  const std::string format = decode_backslash_escapes(words[first], EscapeStyle::kEcho);
  std::size_t next_arg = first + 1;
  std::string out;
  // The format is used again while arguments are left, as printf does.
  do {
    for (std::size_t k = 0; k < format.size(); ++k) {
      if (format[k] != '%' || k + 1 >= format.size()) {
        out.push_back(format[k]);
        continue;
      }
      if (format[k + 1] == '%') {
        out.push_back('%');
        ++k;
        continue;
      }
      std::size_t conv = k + 1;
      while (conv < format.size() &&
             std::string_view("-+ #0123456789.").find(format[conv]) != std::string_view::npos) {
        ++conv;
      }
      if (conv < format.size() && next_arg < words.size()) {
        const std::string& arg = words[next_arg++];
        out.append(format[conv] == 'b' ? decode_backslash_escapes(arg, EscapeStyle::kEcho) : arg);
      }
      k = conv;
    }
  } while (next_arg < words.size() && format.find('%') != std::string::npos);
  return out;
}

// A target path as rm sees it: "//" as "/", "." components dropped, ".."
// taken back ("/." and "/tmp/.." are the root).
std::string normal_rm_target(const std::string& target) {
  if (target.empty() || target[0] != '/') return target;
  std::vector<std::string_view> parts;
  std::string_view rest(target);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// "rm" in one spelling per target: its recursive and force options as one
// "-rf" (whatever their order, grouping or long names; other options
// dropped), then the target ("rm -r -f --no-preserve-root //" -> "rm -rf /").
void add_rm_forms(const std::vector<std::string>& words, std::vector<std::string>& forms) {
  bool recursive = false;
  bool force = false;
  bool options_end = false;
  std::vector<std::string> targets;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!options_end && w == "--") {
      options_end = true;
    } else if (!options_end && w.starts_with("--")) {
      recursive = recursive || w == "--recursive";
      force = force || w == "--force";
    } else if (!options_end && w.size() > 1 && w[0] == '-') {
      recursive = recursive || w.find_first_of("rR") != std::string::npos;
      force = force || w.find('f') != std::string::npos;
    } else {
      targets.push_back(normal_rm_target(w));
    }
  }
  std::string options;
  if (recursive || force) options = std::string(" -") + (recursive ? "r" : "") + (force ? "f" : "");
  for (const std::string& target : targets) forms.push_back("rm" + options + " " + target);
}

// A wrapper inside a wrapper is followed this deep; a deeper one is asked.
constexpr int kMaxNesting = 4;

// The forms of a command line the deny list is tried on. Each part between
// operators (split both as the shell would, quotes respected, and at every
// operator character, so that a substitution inside quotes is seen too) is
// tried as written; with its quotes removed (ANSI-C quotes decoded); without
// what runs it (without_runners); a program run as root by another runner
// (doas, pkexec, chroot, unshare, su, runuser) also as run by sudo; for git,
// its dashed program names ("git-push") as subcommands, without git's global
// options, with the aliases the line defines expanded; rm in one spelling
// per target; and as command lines of their own: the script of a shell's
// "-c", of su's "-c" and the words of "eval", and what echo or printf write
// when the line also runs a shell that reads its standard input.
void collect_deny_forms(std::string_view line, int depth, LineEnv env,
                        std::vector<std::string>& forms) {
  std::vector<std::string> parts = split_at_operators(line);
  for (std::string& part : simple_commands(line)) parts.push_back(std::move(part));
  std::vector<std::vector<std::string>> split_parts;
  for (const std::string& part : parts) {
    split_parts.push_back(words_of(collapse_white_space(part)));
    for (const std::string& w : split_parts.back()) {
      if (!is_assignment_word(w)) continue;
      const std::size_t eq = w.find('=');
      env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
  }
  std::vector<std::string> nested;
  std::vector<std::string> printed;
  bool shell_reads_input = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    forms.push_back(collapse_white_space(parts[k]));
    const std::vector<std::string>& words = split_parts[k];
    forms.push_back(join_from(words, 0));
    bool as_root = false;
    std::vector<std::string> bare = without_runners(words, &as_root);
    if (bare.empty()) continue;
    if (bare[0] == "su" || bare[0] == "runuser") {
      as_root = true;
      if (auto inner = switch_user_command(bare)) nested.push_back(std::move(*inner));
    }
    if (as_root) forms.emplace_back(util::trim_end("sudo " + join_from(bare, 0)));
    if (bare[0].starts_with("git-") && bare[0].size() > 4) {
      bare.insert(bare.begin() + 1, bare[0].substr(4));
      bare[0] = "git";
    }
    forms.push_back(join_from(bare, 0));
    if (bare[0] == "git") forms.push_back(join_from(without_git_options(bare, env, nested), 0));
    if (bare[0] == "rm") add_rm_forms(bare, forms);
    if (auto script = shell_script(bare)) {
      nested.push_back(std::move(*script));
    } else if (shell_reads_its_input(bare)) {
      shell_reads_input = true;
    }
    if (bare[0] == "eval") nested.push_back(join_from(bare, 1));
    if (auto text = printed_text(bare)) printed.push_back(std::move(*text));
  }
  if (shell_reads_input) nested.insert(nested.end(), printed.begin(), printed.end());
  if (depth >= kMaxNesting) return;
  for (const std::string& inner : nested) collect_deny_forms(inner, depth + 1, env, forms);
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view command) {
  for (const std::string& p : patterns) {
    if (match_command_pattern(command, p)) return true;
  }
  return false;
}

bool denied(const config::ApprovalPolicySection& policy, std::string_view command) {
  std::vector<std::string> forms;
  collect_deny_forms(command, 0, {}, forms);
  for (const std::string& form : forms) {
    if (any_pattern_matches(policy.denylist_commands, form)) return true;
  }
  return false;
}

bool is_read_only(std::string_view command) {
  std::vector<std::string_view> words = util::split_white_space(command);
  if (words.empty()) return false;
  for (std::string_view w : kReadOnlyWords) {
    if (words.front() == w) return true;
  }
  return false;
}

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (word.starts_with(p)) return true;
  }
  return false;
}

bool equals_any(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// "git branch" lists branches, but with these options or a branch name it
// deletes, moves, copies, creates or re-points one.
bool git_branch_writes(const std::vector<std::string>& args) {
  bool listing = false;
  bool named = false;
  for (const std::string& a : args) {
    if (equals_any(a, {"-l", "--list", "--contains", "--no-contains", "--merged", "--no-merged",
                       "--points-at"}) ||
        starts_with_any(
            a, {"--contains=", "--no-contains=", "--merged=", "--no-merged=", "--points-at="})) {
      listing = true;
      continue;
    }
    if (equals_any(a, {"--delete", "--move", "--copy", "--force", "--set-upstream-to",
                       "--unset-upstream", "--edit-description", "--track", "--create-reflog"}) ||
        starts_with_any(a, {"--set-upstream-to=", "--track="})) {
      return true;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A bundle of short options ("-vD") deletes as "-D" does.
      if (a.find_first_of("dDmMcCfut") != std::string::npos) return true;
      continue;
    }
    if (!a.starts_with('-')) named = true;
  }
  return named && !listing;
}

// Options with which a git command reads a file of any path or runs a
// program its configuration names: "--no-index" (two files anywhere),
// "--ext-diff" and "--textconv" (the configured diff and conversion
// programs), "-O<file>" (an order file) and "-O"/"--open-files-in-pager"
// (git grep's pager).
bool git_reads_outside_or_runs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (equals_any(a, {"--no-index", "--ext-diff", "--textconv", "--open-files-in-pager"}) ||
        a.starts_with("--open-files-in-pager=")) {
      return true;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('O') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Run in a work tree, "git diff" with a path outside it compares two files as
// "--no-index" does: a path that leaves the work tree (absolute, from the
// home folder, with a ".." component, or through an expansion) makes it a
// read of any file.
bool git_diff_reads_outside(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word.starts_with('-') && word != "-") continue;
    std::string a = word;
#ifdef _WIN32
    // git on Windows takes either separator; a drive ("C:\x", "C:x"), a
    // share ("\\host\x") or a variable of cmd ("%USERPROFILE%") leaves the
    // work tree too.
    std::replace(a.begin(), a.end(), '\\', '/');
    if (a.find(':') != std::string::npos || a.find('%') != std::string::npos) return true;
#endif
    if (a.starts_with('/') || a.starts_with('~') || a.find('$') != std::string::npos) return true;
    if (a == ".." || a.starts_with("../") || a.ends_with("/..") ||
        a.find("/../") != std::string::npos) {
      return true;
    }
  }
  return false;
}

#ifdef _WIN32
constexpr std::string_view kPathSeparators = "/\\";
#else
constexpr std::string_view kPathSeparators = "/";
#endif

// Whether one file name names the folder ".git". Windows takes many spellings
// of one name: any letter case; trailing dots and blanks dropped (".git.",
// ".git "); a stream of the folder named after a colon
// (".git::$INDEX_ALLOCATION" is the folder itself); and a short 8.3 alias
// ("GIT~1"). A write through any of them lands in the repository's own
// folder, so each is taken for ".git" (an alias of some other folder is only
// asked about, never approved by this).
bool names_dot_git(std::string_view name) {
#ifdef _WIN32
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string lower = util::ascii_lower(name);
  if (lower == ".git") return true;
  constexpr std::string_view kAlias = "git~";
  return lower.size() > kAlias.size() && lower.starts_with(kAlias) &&
         lower.find_first_not_of("0123456789", kAlias.size()) == std::string::npos;
#else
  return name == ".git";
#endif
}

// The configuration sections that name programs git runs or settings that
// load more configuration: a "git config" that names one of them is asked.
bool names_program_setting(std::string_view key) {
  const std::string k = util::ascii_lower(key);
  for (std::string_view section :
       {"core", "alias", "hook", "hooks", "credential", "protocol", "include", "includeif"}) {
    if (k == section ||
        (k.starts_with(section) && k.size() > section.size() && k[section.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// "git config" (either syntax) that sets, removes or edits settings of those
// sections, or edits the file as a whole.
bool git_config_writes_programs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-e" || a == "--edit" || a == "edit") return true;
    if (!a.starts_with('-') && names_program_setting(a.substr(0, a.find('=')))) return true;
  }
  return false;
}

// A word that names a path through a ".git" folder ("x/.git/hooks",
// "--file=.git/config").
bool names_git_folder(std::string_view word) {
  const std::size_t eq = word.starts_with('-') ? word.find('=') : std::string_view::npos;
  if (eq != std::string_view::npos) word = word.substr(eq + 1);
  while (!word.empty()) {
    const std::size_t slash = word.find_first_of(kPathSeparators);
    std::string_view name = word.substr(0, slash);
#ifdef _WIN32
    // Quotes around a Windows path stay on its first and last names.
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
#endif
    if (names_dot_git(name)) return true;
    if (slash == std::string_view::npos) break;
    word.remove_prefix(slash + 1);
  }
  return false;
}

bool git_not_read_only(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Global options before the subcommand: -c and --config-env set a
  // configuration that can name programs to run (a pager, an editor).
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    const std::string& a = args[i];
    if (equals_any(a, {"-c", "--config-env", "--exec-path"}) ||
        starts_with_any(a, {"--config-env=", "--exec-path="})) {
      return true;
    }
    if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") ++i;
  }
  if (i >= args.size()) return false;
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (args[i] == "config") return git_config_writes_programs(rest);
  if (args[i] == "branch") return git_branch_writes(rest);
  if (args[i] == "diff") return git_diff_reads_outside(rest);
  return false;
}

// Forms of otherwise harmless programs that run another program or write a
// file; like a compound command, they are never approved by a list or by the
// read-only rule.
bool runs_or_writes(std::string_view command) {
  std::vector<std::string> words = words_of(std::string(command));
  std::size_t first = 0;
  while (first < words.size() && is_assignment_word(words[first])) ++first;
  if (first >= words.size()) return false;
  std::string_view program = program_name(words[first]);
  std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                words.end());
  if (program == "env") return !args.empty();
  // What is written into a git folder (hooks, the configuration) runs later,
  // unasked; only the read-only programs may name one.
  const bool read_only_program =
      std::find(kReadOnlyWords.begin(), kReadOnlyWords.end(), program) != kReadOnlyWords.end();
  if (!read_only_program) {
    for (const std::string& a : args) {
      if (names_git_folder(a)) return true;
    }
#ifdef _WIN32
    // A Windows shell takes a backslash as it stands, where the split above
    // took it for an escape (".git\hooks" became ".githooks"): the words as
    // written are looked at too.
    for (std::string_view a : util::split_white_space(command)) {
      if (names_git_folder(a)) return true;
    }
#endif
  }
  // Programs whose "-o" is not an output file.
  bool o_is_output =
      !equals_any(program, {"ls", "grep", "egrep", "fgrep", "rg", "find", "echo", "printf"});
  for (const std::string& a : args) {
    if (a == "--output" || a.starts_with("--output=") || a.starts_with("--output-file")) {
      return true;
    }
    // "-o FILE", "-oFILE", and "-o" bundled after other short options ("-ro").
    if (o_is_output && a.size() > 1 && a[0] == '-' && a[1] != '-' &&
        a.find('o') != std::string::npos) {
      return true;
    }
    if (program == "find" && equals_any(a, {"-delete", "-exec", "-execdir", "-ok", "-okdir",
                                            "-fprint", "-fprint0", "-fprintf", "-fls"})) {
      return true;
    }
    if (program == "rg" && (a == "--pre" || a.starts_with("--pre="))) return true;
    if (program == "date" && (a == "-s" || a == "--set" || a.starts_with("--set="))) return true;
    if (program == "file" && (a == "-C" || a == "--compile")) return true;
  }
  if (program == "git") {
#ifdef _WIN32
    // The words after git's as a Windows shell reads them, backslashes kept
    // ("..\x").
    std::vector<std::string> written;
    bool after_git = false;
    for (std::string_view w : util::split_white_space(command)) {
      while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
      while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
      if (after_git) written.emplace_back(w);
      after_git = after_git || w == words[first];
    }
    if (git_not_read_only(written)) return true;
#endif
    return git_not_read_only(args) || git_reads_outside_or_runs(args);
  }
  return false;
}

// Component-wise prefix test of two canonical paths.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool is_compound_command(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n' ||
        c == '\r') {
      return true;
    }
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
  }
  return false;
}

bool match_command_pattern(std::string_view command, std::string_view pattern) {
  std::string cmd = collapse_white_space(command);
  std::string pat = collapse_white_space(pattern);
  if (!pat.empty() && pat.back() == '*') {
    pat.pop_back();
    // "git *" means "git" and its arguments; the blank before the star is not
    // part of the command word.
    while (!pat.empty() && pat.back() == ' ') pat.pop_back();
  }
  if (cmd == pat) return true;
  if (pat.empty()) return false;
  return cmd.size() > pat.size() && cmd.compare(0, pat.size(), pat) == 0 && cmd[pat.size()] == ' ';
}

namespace {

// An existing path in the one form two spellings of it share: links
// resolved; on Windows the system's final path (the letter case as stored,
// long names for short aliases, trailing dots gone), as the workspace root is
// compared in the same form. None when nothing is there.
std::optional<fs::path> canonical_form(const fs::path& path) {
#ifdef _WIN32
  return platform::final_path(path);
#else
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canon;
#endif
}

// Where a write to `path` lands: its canonical form when it exists, else the
// canonical form of its nearest existing ancestor (links followed) with the
// rest of the path after it. Nothing when no ancestor can be read or
// canonicalised, or when the rest climbs with "..".
std::optional<fs::path> resolved_write_target(const fs::path& path) {
  if (std::optional<fs::path> canon = canonical_form(path)) return canon;
  fs::path ancestor = path;
  for (;;) {
    std::error_code sec;
    fs::file_status st = fs::symlink_status(ancestor, sec);
    if (!ancestor.empty() && fs::status_known(st) && st.type() != fs::file_type::not_found) break;
    fs::path parent = ancestor.parent_path();
    if (ancestor.empty() || parent == ancestor) return std::nullopt;
    ancestor = std::move(parent);
  }
  std::optional<fs::path> canon_ancestor = canonical_form(ancestor);
  if (!canon_ancestor) return std::nullopt;
  fs::path out = std::move(*canon_ancestor);
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end() && p != path.end(); ++a, ++p) {
  }
  for (; p != path.end(); ++p) {
    if (*p == "..") return std::nullopt;
    if (p->empty() || *p == ".") continue;
    out /= *p;
  }
  return out;
}

bool has_git_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (names_dot_git(util::path_to_utf8(part))) return true;
  }
  return false;
}

// A linked worktree's ".git" is a file "gitdir: <folder>"; the folder is
// relative to the file's own folder when it is not absolute.
std::optional<fs::path> pointed_git_dir(const fs::path& dot_git) {
  std::ifstream in(dot_git);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  fs::path target = util::path_from_utf8(util::trim(std::string_view(line).substr(kPrefix.size())));
  return target.is_absolute() ? target : dot_git.parent_path() / target;
}

// The git folders of the checkout that holds `canon_root`: its own git folder
// and the common one of its repository (the same folder unless the checkout
// is a linked worktree), canonical. Read from the files git keeps there, so
// the policy needs no git process; empty outside a repository.
std::vector<fs::path> git_folders_of(const fs::path& canon_root) {
  std::vector<fs::path> out;
  for (fs::path dir = canon_root;; dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    std::error_code ec;
    fs::file_status st = fs::status(dot_git, ec);
    std::optional<fs::path> git_dir;
    if (st.type() == fs::file_type::directory) git_dir = dot_git;
    if (st.type() == fs::file_type::regular) git_dir = pointed_git_dir(dot_git);
    if (git_dir) {
      std::optional<fs::path> canon_own = canonical_form(*git_dir);
      if (!canon_own) return out;
      const fs::path own = *canon_own;
      out.push_back(own);
      std::ifstream common_file(own / "commondir");
      std::string common;
      if (common_file && std::getline(common_file, common) && !util::trim(common).empty()) {
        fs::path c = util::path_from_utf8(util::trim(common));
        if (auto canon_common = canonical_form(c.is_absolute() ? c : own / c)) {
          out.push_back(std::move(*canon_common));
        }
      }
      return out;
    }
    if (st.type() != fs::file_type::not_found || dir == dir.parent_path()) return out;
  }
}

}  // namespace

bool path_inside_workspace(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> canon_root = canonical_form(root);
  if (!canon_root) return false;
  std::optional<fs::path> target = resolved_write_target(path);
  return target && starts_with_path(*target, *canon_root);
}

bool path_in_git_folder(const fs::path& root, const fs::path& path) {
  if (has_git_component(path)) return true;
  std::optional<fs::path> target = resolved_write_target(path);
  // A write whose target cannot be told is not approved by this test either:
  // the containment test refuses it.
  if (!target) return false;
  if (has_git_component(*target)) return true;
  std::optional<fs::path> canon_root = canonical_form(root);
  if (!canon_root) return false;
  for (const fs::path& git_dir : git_folders_of(*canon_root)) {
    if (starts_with_path(*target, git_dir)) return true;
  }
  return false;
}

namespace {

// The command lines a request asks to run, as the policy judges them.
struct RequestedCommands {
  std::vector<std::string> texts;
  bool opaque = false;  // a wrapper that could not be read: never approved
};

// The request's "command" (a shell wrapper peeled off) and, where the agent
// parsed the command itself (Codex's "commandActions"), those commands too.
RequestedCommands requested_commands(const nlohmann::json& params) {
  RequestedCommands out;
  if (!params.is_object()) return out;
  if (auto it = params.find("command"); it != params.end() && it->is_string()) {
    UnwrappedCommand inner = unwrap_shell_command(util::trim(it->get_ref<const std::string&>()));
    out.opaque = inner.opaque;
    out.texts.emplace_back(util::trim(inner.text));
  }
  if (auto it = params.find("commandActions"); it != params.end() && it->is_array()) {
    std::string joined;
    for (const nlohmann::json& action : *it) {
      auto c = action.is_object() ? action.find("command") : action.end();
      if (!action.is_object() || c == action.end() || !c->is_string()) continue;
      UnwrappedCommand inner = unwrap_shell_command(util::trim(c->get_ref<const std::string&>()));
      out.opaque = out.opaque || inner.opaque;
      // Several actions are several commands: judged as one chained line.
      if (!joined.empty()) joined.append(" && ");
      joined.append(util::trim(inner.text));
    }
    if (!joined.empty()) out.texts.push_back(std::move(joined));
  }
  return out;
}

bool approved_by_command_rules(const config::ApprovalPolicySection& policy,
                               std::string_view command) {
  if (is_compound_command(command) || runs_or_writes(command)) return false;
  if (any_pattern_matches(policy.allowlist_commands, command)) return true;
  return policy.auto_approve_readonly_shell && is_read_only(command);
}

}  // namespace

PolicyVerdict evaluate_approval_policy(const config::ApprovalPolicySection& policy,
                                       const fs::path& workspace_root, cloud::ApprovalKind kind,
                                       const nlohmann::json& params) {
  RequestedCommands commands = requested_commands(params);
  if (!commands.texts.empty()) {
    for (const std::string& command : commands.texts) {
      if (denied(policy, command)) return PolicyVerdict::Deny;
    }
    bool approved = !commands.opaque;
    for (const std::string& command : commands.texts) {
      approved = approved && approved_by_command_rules(policy, command);
    }
    if (approved) return PolicyVerdict::Approve;
  }
  switch (kind) {
    case cloud::ApprovalKind::FileChange: {
      if (!policy.auto_approve_workspace_writes || !params.is_object()) return PolicyVerdict::Ask;
      auto it = params.find("path");
      if (it == params.end() || !it->is_string()) return PolicyVerdict::Ask;
      const fs::path path = util::path_from_utf8(it->get_ref<const std::string&>());
      // The repository's own folder is no workspace: what is written there
      // (hooks, the configuration's programs) runs later, unasked.
      if (path_in_git_folder(workspace_root, path)) return PolicyVerdict::Ask;
      return path_inside_workspace(workspace_root, path) ? PolicyVerdict::Approve
                                                         : PolicyVerdict::Ask;
    }
    case cloud::ApprovalKind::NetworkAccess:
      return policy.auto_approve_network ? PolicyVerdict::Approve : PolicyVerdict::Ask;
    case cloud::ApprovalKind::CommandExecution:
    case cloud::ApprovalKind::Other:
      return PolicyVerdict::Ask;
  }
  return PolicyVerdict::Ask;
}

void log_policy_verdict(PolicyVerdict verdict, const PolicyScope& scope, cloud::ApprovalKind kind,
                        const nlohmann::json& params) {
  if (verdict == PolicyVerdict::Ask) return;
  constexpr std::size_t kShownChars = 200;
  std::string_view what_key = "command";
  std::string what;
  if (params.is_object()) {
    for (std::string_view key : {"command", "path"}) {
      auto it = params.find(key);
      if (it == params.end() || !it->is_string()) continue;
      what_key = key;
      what = std::string(util::first_chars(it->get_ref<const std::string&>(), kShownChars));
      break;
    }
  }
  util::log::info(kPolicyTarget,
                  verdict == PolicyVerdict::Deny ? "approval policy denied a request"
                                                 : "approval policy approved a request",
                  {{"runner", scope.runner},
                   {scope.key, scope.id},
                   {"kind", cloud::wire_name(kind)},
                   {what_key, what}});
}

}  // namespace korvel::run
