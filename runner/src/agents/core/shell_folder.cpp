#include "agents/core/shell_folder.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "util/path_text.h"
#include "util/text.h"

namespace korvel::agent {
namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!plain_char(c)) return false;
  }
  return true;
}

// The simple commands of a line: its parts between the characters that end
// or group one ("a; b", "a && b", "(a)", "{ a; }", "$(a)"), split at blanks.
// Quotes are not followed: a part of a quoted text may be read as a command,
// which only ever makes the folder unknown.
std::vector<std::vector<std::string>> shell_parts(std::string_view line) {
  std::vector<std::vector<std::string>> out(1);
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) out.back().push_back(std::move(word));
    word.clear();
  };
  for (char c : line) {
    if (std::string_view(";&|()`{}\n\r").find(c) != std::string_view::npos) {
      end_word();
      if (!out.back().empty()) out.emplace_back();
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else {
      word.push_back(c);
    }
  }
  end_word();
  if (out.back().empty()) out.pop_back();
  return out;
}

// The word as the shell runs it when quotes and backslashes are taken off
// ("\cd", "'cd'" and "c""d" all run cd).
std::string as_run(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c != '\'' && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

bool assigns(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : w.substr(0, eq)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

bool word_in(std::string_view w, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (w == s) return true;
  }
  return false;
}

// Whether a simple command may leave the shell in another folder: its
// command word (after assignments and reserved words) is a builtin that
// changes the folder or runs text in this shell, or is made by an expansion
// or a pattern, whose result nobody can tell here.
bool may_move(const std::vector<std::string>& words) {
  for (const std::string& raw : words) {
    const std::string w = as_run(raw);
    if (assigns(w) ||
        word_in(w, {"!", "if", "then", "else", "elif", "while", "until", "do", "time", "builtin",
                   "command", "function"})) {
      continue;
    }
    if (word_in(w, {"cd", "pushd", "popd", "source", ".", "eval", "exec", "trap"})) return true;
    return w.find_first_of("$*?[~") != std::string::npos || w.empty();
  }
  return false;
}

// "cd [-L|-P|-e|-@]... DIR" as one plain command: DIR, else none.
std::optional<std::string> plain_cd_target(std::string_view command) {
  const std::string_view trimmed = util::trim(command);
  std::vector<std::string_view> words = util::split_white_space(trimmed);
  if (words.size() < 2 || words.front() != "cd") return std::nullopt;
  for (char c : trimmed) {
    if (!plain_char(c) && c != ' ' && c != '\t') return std::nullopt;
  }
  std::size_t i = 1;
  while (i < words.size() && word_in(words[i], {"-L", "-P", "-e", "-@"})) ++i;
  if (i + 1 != words.size() || !plain_word(words[i]) || words[i].starts_with('-')) {
    return std::nullopt;
  }
  return std::string(words[i]);
}

}  // namespace

void follow_let_through_command(ShellFolder& folder, std::string_view command) {
  if (std::optional<std::string> target = plain_cd_target(command)) {
    const std::filesystem::path to = util::path_from_utf8(*target);
    if (to.is_absolute()) {
      folder.dir = to.lexically_normal();
    } else if (folder.dir) {
      folder.dir = (*folder.dir / to).lexically_normal();
    }
    return;
  }
  for (const std::vector<std::string>& simple : shell_parts(command)) {
    if (may_move(simple)) {
      folder.dir.reset();
      return;
    }
  }
}

nlohmann::json shell_folder_cwd(const ShellFolder& folder) {
  if (!folder.dir) return nullptr;
  return util::path_to_utf8(*folder.dir);
}

}  // namespace korvel::agent
