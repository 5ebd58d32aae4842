#include "run/shell_words.h"

#include <algorithm>
#include <array>
#include <cstdint>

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

std::vector<std::string> split_at_operators(std::string_view text) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& part = parts.back();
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
