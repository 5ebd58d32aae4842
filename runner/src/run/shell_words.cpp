#include "run/shell_words.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "util/text.h"

namespace korvel::run {
namespace {

// A wrapper inside a wrapper is peeled this often; deeper is opaque.
constexpr int kMaxWrapperDepth = 4;

// The shells whose "-c" runs a script, their restricted forms ("rbash" is
// bash, rksh ksh, ...) included: a restricted shell still runs any program
// its PATH holds.
constexpr std::array<std::string_view, 20> kShells = {
    "sh",   "bash",  "zsh",   "dash", "ksh",  "rbash", "rksh", "rzsh", "mksh", "lksh",
    "oksh", "pdksh", "ksh93", "yash", "posh", "ash",   "hush", "fish", "csh",  "tcsh"};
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

// The closing quote of a $'...' quote whose opening quote is at `open`: a
// backslash escapes the character after it. npos when it is left open.
std::size_t ansi_c_quote_end(std::string_view text, std::size_t open) {
  for (std::size_t j = open + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
      continue;
    }
    if (text[j] == '\'') return j;
  }
  return std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string decode_backslash_escapes(std::string_view text, EscapeStyle style) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'e':
      case 'E':
        out.push_back('\x1b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
      case '\'':
      case '"':
      case '?':
        out.push_back(e);
        continue;
      default:
        break;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t max_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::uint32_t value = 0;
      std::size_t n = 0;
      while (n < max_digits && i + 1 < text.size() && hex_value(text[i + 1]) >= 0) {
        value = value * 16 + static_cast<std::uint32_t>(hex_value(text[++i]));
        ++n;
      }
      if (n == 0) {
        out.push_back('\\');
        out.push_back(e);
      } else if (e == 'x') {
        out.push_back(static_cast<char>(value));
      } else {
        append_code_point(out, value);
      }
      continue;
    }
    // Octal: up to three digits; echo's form starts with a 0 that does not count.
    if (e >= '0' && e <= '7') {
      std::size_t max_digits = 3;
      std::uint32_t value = static_cast<std::uint32_t>(e - '0');
      if (style == EscapeStyle::kEcho && e == '0') value = 0;
      std::size_t n = style == EscapeStyle::kEcho && e == '0' ? 0 : 1;
      while (n < max_digits && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
        value = value * 8 + static_cast<std::uint32_t>(text[++i] - '0');
        ++n;
      }
      out.push_back(static_cast<char>(value & 0xFF));
      continue;
    }
    if (style == EscapeStyle::kAnsiC && e == 'c' && i + 1 < text.size()) {
      out.push_back(static_cast<char>(text[++i] & 0x1F));
      continue;
    }
    out.push_back('\\');
    out.push_back(e);
  }
  return out;
}

namespace {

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
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      // $'...': the shell decodes its backslash escapes ("$'git' push").
      std::size_t end = ansi_c_quote_end(text, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(decode_backslash_escapes(text.substr(i + 2, end - i - 2), EscapeStyle::kAnsiC));
      in_word = true;
      i = end;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '"') {
      // $"...": a text the shell translates by the locale; with no catalogue
      // (there is none for a command line) it is the double-quoted text.
      continue;
    } else if (c == '\'') {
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

namespace {

// The end (one past) of the word that starts at `i`, quotes kept whole; a
// word ends at a blank or an operator outside quotes.
std::size_t word_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c) || is_operator_char(c)) return i;
    if (c == '\\') {
      i += 2;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      i = std::min(ansi_c_quote_end(text, i + 1), text.size() - 1) + 1;
    } else if (c == '\'' || c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += (c == '"' && text[end] == '\\') ? 2 : 1;
      i = std::min(end, text.size() - 1) + 1;
    } else {
      ++i;
    }
  }
  return std::min(i, text.size());
}

// The length of the redirection operator at `i` ("<", "<<<", "2>&", "&>>",
// ">|", ...), or 0 when none starts there: a "<(" or ">(" is a process
// substitution, whose command is a part of its own.
std::size_t redirection_length(std::string_view text, std::size_t i) {
  std::size_t j = i;
  if (text[j] == '&') {
    if (j + 1 >= text.size() || text[j + 1] != '>') return 0;
    ++j;
  }
  if (text[j] != '<' && text[j] != '>') return 0;
  if (j + 1 < text.size() && text[j + 1] == '(') return 0;
  const char c = text[j++];
  if (c == '<' && text.substr(j).starts_with("<<")) return j + 2 - i;
  if (c == '<' && text.substr(j).starts_with("<-")) return j + 2 - i;
  if (j < text.size() &&
      (text[j] == c || text[j] == '&' || text[j] == '|' || (c == '<' && text[j] == '>'))) {
    ++j;
  }
  return j - i;
}

// Whether the part ends in an IO number ("2" of "2>x", "{fd}" of "{fd}>x")
// standing as a word of its own: it belongs to the redirection.
std::size_t io_number_length(std::string_view part) {
  std::size_t k = part.size();
  if (k > 0 && part[k - 1] == '}') {
    const std::size_t open = part.rfind('{');
    if (open == std::string_view::npos) return 0;
    k = open;
  } else {
    while (k > 0 && part[k - 1] >= '0' && part[k - 1] <= '9') --k;
    if (k == part.size()) return 0;
  }
  if (k > 0 && !is_blank(part[k - 1])) return 0;
  return part.size() - k;
}

}  // namespace

std::vector<SimpleCommand> split_at_operators(std::string_view text) {
  std::vector<SimpleCommand> parts(1);
  // Here-documents whose bodies start after the next line break.
  std::vector<std::pair<std::string, bool>> pending_bodies;  // delimiter, tabs stripped
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& part = parts.back().text;
    if (c == '\\' && i + 1 < text.size()) {
      part.append(text.substr(i, 2));
      ++i;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      std::size_t end = ansi_c_quote_end(text, i + 1);
      end = std::min(end, text.size() - 1);
      part.append(text.substr(i, end - i + 1));
      i = end;
    } else if (c == '\'' || c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += (c == '"' && text[end] == '\\') ? 2 : 1;
      end = std::min(end, text.size() - 1);
      part.append(text.substr(i, end - i + 1));
      i = end;
    } else if (const std::size_t op = redirection_length(text, i); op > 0) {
      // A redirection may stand anywhere in a simple command ("2>/dev/null
      // git push"): it and its target are taken out, and the command goes on.
      const std::string_view oper = text.substr(i, op);
      part.resize(part.size() - io_number_length(part));
      std::size_t start = i + op;
      while (start < text.size() && is_blank(text[start])) ++start;
      const std::size_t end = word_end(text, start);
      const std::string_view target = text.substr(start, end - start);
      std::string word(target);
      if (auto split = split_shell_words(target); split && split->words.size() == 1) {
        word = split->words[0];
      }
      if (oper.ends_with("<<<")) {
        parts.back().inputs.push_back(word + "\n");  // a here-string, with its line break
      } else if (oper.ends_with("<<") || oper.ends_with("<<-")) {
        pending_bodies.emplace_back(word, oper.ends_with("-"));
      }
      part.push_back(' ');
      i = end - 1;
    } else if (is_operator_char(c)) {
      if (c == '\n' && !pending_bodies.empty()) {
        // The bodies are the command's input; their lines are read as
        // command lines too (an unquoted body runs its substitutions).
        std::size_t at = i + 1;
        for (const auto& [delimiter, strip_tabs] : pending_bodies) {
          std::string body;
          while (at < text.size()) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            std::string_view line = text.substr(at, nl - at);
            at = nl + 1;
            if (strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
            if (line == delimiter) break;
            body.append(line).push_back('\n');
          }
          parts.back().inputs.push_back(std::move(body));
        }
        pending_bodies.clear();
      }
      parts.emplace_back();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

std::string with_ifs_as_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0 && c == '$') {
      const std::string_view rest = text.substr(i);
      const std::size_t n =
          rest.starts_with("${IFS}") ? 6
          : (rest.starts_with("$IFS") &&
             (rest.size() == 4 ||
              !(std::isalnum(static_cast<unsigned char>(rest[4])) || rest[4] == '_')))
              ? 4
              : 0;
      if (n > 0) {
        out.push_back(' ');
        i += n - 1;
        continue;
      }
    }
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if ((c == '\'' || c == '"') && (quote == 0 || quote == c)) quote = quote == 0 ? c : 0;
    out.push_back(c);
  }
  return out;
}

std::string join_continued_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      out.push_back(c);
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == '\n') {
        ++i;  // a line continuation: both characters go
        continue;
      }
      // $'...' keeps its escapes; elsewhere the escaped character stands.
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (quote == 0 && c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      const std::size_t end = std::min(ansi_c_quote_end(text, i + 1), text.size() - 1);
      out.append(text.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (quote == 0 && c == '\'') quote = c;
    if (c == '"') quote = quote == '"' ? 0 : quote == 0 ? '"' : quote;
    out.push_back(c);
  }
  return out;
}

std::string_view program_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

std::string join_words(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

bool in_word_list(std::string_view list, std::string_view word) {
  for (std::string_view item : util::split_white_space(list)) {
    if (item == word) return true;
  }
  return false;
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
