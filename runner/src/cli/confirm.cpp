/*
 * Asks a yes/no question over a pair of C streams and keeps asking for up to three tries. One
 * process-wide lock covers the exchange from the first prompt to the answer, so two threads cannot
 * mix their prompts or take each other's lines.
 */
#include "cli/confirm.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "util/text.h"

namespace korvel::cli {

namespace {

// A function-local static is built on first use, and the language makes that thread-safe.
std::mutex& input_mutex() {
  static std::mutex m;
  return m;
}

// One line including its newline; none on a read failure or at end of input
// before any byte.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  // `c` is an int because EOF must stay distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // A last line cut off by end of input still counts, so "y" without a newline is a yes.
  if (line.empty()) return std::nullopt;
  return line;
}

void write(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

}  // namespace

bool confirm_on(std::string_view question, bool default_yes, std::FILE* in, std::FILE* err) {
  std::lock_guard lock(input_mutex());
  const std::string prompt = std::string(question) + (default_yes ? " [Y/n] " : " [y/N] ");
  for (int attempt = 0; attempt < 3; ++attempt) {
    write(err, prompt);
    std::optional<std::string> line = read_line(in);
    if (!line || !util::is_valid_utf8(*line)) return default_yes;
    const std::string answer = util::ascii_lower(util::trim(*line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    write(err, "Please answer 'y' or 'n'.\n");
  }
  // This gives no even when `default_yes` is true: the default stands for silence, not for unclear
  // answers.
  write(err, "Too many invalid responses; assuming 'no'.\n");
  return false;
}

bool confirm(std::string_view question, bool default_yes) {
  return confirm_on(question, default_yes, stdin, stderr);
}

}  // namespace korvel::cli
