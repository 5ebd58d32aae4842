#include "run/shell_forms.h"

#include <string>
#include <vector>

#include "run/shell_words.h"
#include "util/text.h"

namespace korvel::run {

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

std::optional<std::string> shell_script_on_path(const std::vector<std::string>& words) {
  if (words.empty() || !is_shell_program(words[0])) return std::nullopt;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
    if (w == "--rcfile" || w == "--init-file" || w.back() == 'o' || w.back() == 'O') ++i;
  }
  if (i >= words.size() || words[i].find('/') != std::string::npos) return std::nullopt;
  return join_words(words, i);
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
    if (w == "--" && user_form) return join_words(words, i + 1);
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
    if (user_form && !w.starts_with('-')) return join_words(words, i);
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
    return decode_backslash_escapes(join_words(words, i), EscapeStyle::kEcho);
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

// The script of "trap SCRIPT SIGNAL...": the shell runs it when the signal
// (or the shell's exit) comes.
std::optional<std::string> trap_script(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "trap") return std::nullopt;
  std::size_t i = 1;
  if (i < words.size() && words[i] == "--") ++i;
  if (i + 1 >= words.size() || words[i] == "-" || words[i].starts_with('-')) return std::nullopt;
  return words[i];
}

// Whether the line is one text piped into one command ("echo x | sh"), and
// nothing else: the reader then reads only what was printed.
bool one_pipe_only(std::string_view line) {
  char quote = 0;
  int pipes = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (c == '\\' && quote == '"') ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      ++i;
    } else if (c == '|') {
      if (i + 1 < line.size() && (line[i + 1] == '|' || line[i + 1] == '&')) return false;
      ++pipes;
    } else if (std::string_view(";&<>()`\n\r").find(c) != std::string_view::npos ||
               (c == '$' && i + 1 < line.size() && line[i + 1] == '(')) {
      return false;
    }
  }
  return pipes == 1;
}

}  // namespace korvel::run
