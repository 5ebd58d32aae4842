#include "run/shell_words.h"

#include <algorithm>
#include <array>

namespace korvel::run {
namespace {

// A wrapper inside a wrapper is peeled this often; deeper is opaque.
constexpr int kMaxWrapperDepth = 4;

constexpr std::array<std::string_view, 5> kShells = {"sh", "bash", "zsh", "dash", "ksh"};
constexpr std::array<std::string_view, 4> kScriptFlags = {"-c", "-lc", "-cl", "-ic"};

bool is_operator_char(char c) {
  switch (c) {
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '(':
    case ')':
    case '`':
    case '\n':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  for (std::string_view s : set) {
    if (s == word) return true;
  }
  return false;
}

}  // namespace

std::optional<ShellWords> split_shell_words(std::string_view text) {
  ShellWords out;
  std::string word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) out.words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        char d = text[j];
        if (d == '\\' && j + 1 < text.size()) {
          char e = text[j + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\' || e == '\n') {
            if (e != '\n') word.push_back(e);
            ++j;
            continue;
          }
        }
        if (d == '$' || d == '`') out.plain = false;
        word.push_back(d);
      }
      if (j >= text.size()) return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] != '\n') {
        word.push_back(text[i + 1]);
        in_word = true;
      }
      ++i;
    } else if (is_blank(c)) {
      finish();
    } else if (is_operator_char(c)) {
      out.plain = false;
      finish();
    } else {
      if (c == '$' || (c == '#' && !in_word) || c == '*' || c == '?' || c == '[' || c == '~') {
        out.plain = false;
      }
      word.push_back(c);
      in_word = true;
    }
  }
  finish();
  return out;
}

bool is_shell_program(std::string_view name) { return one_of(kShells, name); }

std::vector<std::string> split_at_operators(std::string_view text) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& part = parts.back();
    if (c == '\\' && i + 1 < text.size()) {
      part.append(text.substr(i, 2));
      ++i;
    } else if (c == '\'' || c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += (c == '"' && text[end] == '\\') ? 2 : 1;
      end = std::min(end, text.size() - 1);
      part.append(text.substr(i, end - i + 1));
      i = end;
    } else if (is_operator_char(c)) {
      parts.emplace_back();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

std::string_view program_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

bool is_assignment_word(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

UnwrappedCommand unwrap_shell_command(std::string_view command) {
  UnwrappedCommand out{std::string(command), false};
  for (int depth = 0;; ++depth) {
    std::optional<ShellWords> split = split_shell_words(out.text);
    if (!split) return out;  // an open quote: the text is judged as it stands
    const std::vector<std::string>& w = split->words;
    std::size_t first = 0;
    while (first < w.size() && is_assignment_word(w[first])) ++first;
    if (first < w.size() && program_name(w[first]) == "env") {
      ++first;
      while (first < w.size() && is_assignment_word(w[first])) ++first;
    }
    if (first >= w.size() || !one_of(kShells, program_name(w[first]))) return out;
    bool readable = split->plain && w.size() == first + 3 && one_of(kScriptFlags, w[first + 1]);
    if (!readable || depth == kMaxWrapperDepth) {
      out.opaque = true;
      return out;
    }
    out.text = w[first + 2];
  }
}

}  // namespace korvel::run
