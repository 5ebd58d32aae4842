#include "run/git_forms.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "run/command_forms.h"
#include "run/shell_words.h"
#include "util/text.h"

namespace korvel::run {
namespace {

// git's options before its subcommand that take the next word as their value.
constexpr std::string_view kGitOptionsWithValue =
    "-C -c --git-dir --work-tree --namespace --config-env --super-prefix --attr-source";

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
    const bool takes_next = in_word_list(kGitOptionsWithValue, w) && i + 1 < args.size();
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

}  // namespace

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
      nested.push_back(meaning->substr(1) + " " + join_words(rest, 1));
      break;
    }
    std::vector<std::string> expanded = command_words(*meaning);
    rest.erase(rest.begin());
    rest.insert(rest.begin(), expanded.begin(), expanded.end());
    // What an alias expands to may start with global options of its own.
    i = skip_git_options(rest, 0, aliases, env);
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!rest.empty() && (rest[0] == "send-pack" || rest[0] == "http-push")) rest[0] = "push";
  // "git submodule foreach CMD" runs CMD in each submodule.
  if (!rest.empty() && rest[0] == "submodule") {
    auto foreach = std::find(rest.begin() + 1, rest.end(), "foreach");
    while (foreach != rest.end() && ++foreach != rest.end() && foreach->starts_with('-')) {
    }
    if (foreach != rest.end())
      nested.push_back(join_words(rest, static_cast<std::size_t>(foreach - rest.begin())));
  }
  // "git subtree push" pushes as "git push" does; its own options may stand
  // before the subcommand.
  if (!rest.empty() && rest[0] == "subtree") {
    std::size_t k = 1;
    while (k < rest.size() && rest[k].starts_with('-')) {
      k += in_word_list("-P --prefix -m --message -b --branch --onto --annotate", rest[k]) ? 2 : 1;
    }
    if (k < rest.size() && rest[k] == "push")
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
  }
  std::vector<std::string> out{"git"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace korvel::run
