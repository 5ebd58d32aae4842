#include "run/command_forms.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/git_forms.h"
#include "run/shell_forms.h"
#include "run/shell_words.h"
#include "run/wrapper_forms.h"
#include "util/text.h"

namespace korvel::run {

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

std::vector<std::string> command_words(std::string_view simple) {
  if (auto split = split_shell_words(simple)) return std::move(split->words);
  std::vector<std::string> out;
  for (std::string_view w : util::split_white_space(simple)) out.emplace_back(w);
  return out;
}

namespace {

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
    // A pattern in a component ("/*", "/u*", "/{bin,usr}") reaches every
    // entry of the folder above it: the target is that folder.
    if (part.find_first_of("*?[{") != std::string_view::npos) break;
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

constexpr std::string_view kRmLongOptions =
    "--recursive --force --dir --interactive --one-file-system --no-preserve-root "
    "--preserve-root --verbose --help --version";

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
      const std::string full = full_long_option(w, {kRmLongOptions});
      recursive = recursive || full == "--recursive";
      force = force || full == "--force";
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
void collect_deny_forms(std::string_view text, int depth, LineEnv env,
                        std::vector<std::string>& forms, bool& unknowable) {
  // The shell drops its line continuations before it reads anything else.
  const std::string joined = join_continued_lines(text);
  const std::string_view line = joined;
  std::vector<std::string> parts;
  // What here-strings and here-documents give a command to read.
  std::vector<std::string> printed;
  for (SimpleCommand& command : split_at_operators(line)) {
    parts.push_back(std::move(command.text));
    printed.insert(printed.end(), command.inputs.begin(), command.inputs.end());
  }
  for (std::string& part : simple_commands(line)) parts.push_back(std::move(part));
  std::vector<std::vector<std::string>> split_parts;
  for (const std::string& part : parts) {
    split_parts.push_back(command_words(collapse_white_space(part)));
    for (const std::string& w : split_parts.back()) {
      if (!is_assignment_word(w)) continue;
      const std::size_t eq = w.find('=');
      env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
  }
  std::vector<std::string> nested;
  // "git${IFS}push": the shell splits the field where IFS is expanded.
  if (std::string split = with_ifs_as_blanks(line); split != line)
    nested.push_back(std::move(split));
  std::vector<Peeled> fed_by_xargs;
  bool shell_reads_input = false;
  // A program that runs what it reads (a shell, xargs, at) reads a text we
  // know only when the line is that text piped into it.
  bool reads_input = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    forms.push_back(collapse_white_space(parts[k]));
    const std::vector<std::string>& words = split_parts[k];
    forms.push_back(join_words(words, 0));
    Peeled peeled = without_runners(words);
    nested.insert(nested.end(), peeled.scripts.begin(), peeled.scripts.end());
    unknowable = unknowable || peeled.unknowable;
    if (peeled.reads_input) {
      shell_reads_input = true;
      reads_input = true;
    }
    std::vector<std::string>& bare = peeled.words;
    if (bare.empty()) {
      // "xargs sudo": the words it reads are the command.
      if (peeled.fed_by_xargs) {
        reads_input = true;
        fed_by_xargs.push_back(std::move(peeled));
      }
      continue;
    }
    bool as_root = peeled.as_root;
    if (bare[0] == "su" || bare[0] == "runuser") {
      as_root = true;
      if (auto inner = switch_user_command(bare)) {
        nested.push_back(std::move(*inner));
      } else {
        // A shell of that user's, which runs what it reads.
        shell_reads_input = true;
        reads_input = true;
      }
    }
    if (bare[0] == "at" || bare[0] == "batch") {
      const LaterReads later = later_reads(bare);
      unknowable = unknowable || later == LaterReads::kFile;
      if (later == LaterReads::kInput) {
        shell_reads_input = true;
        reads_input = true;
      }
    }
    // Programs that run what they are told where this cannot follow: a
    // terminal multiplexer's windows and keys, expect's scripts, a crontab.
    if (in_word_list("tmux screen expect crontab", bare[0])) unknowable = true;
    if (bare[0] == "gdb" || bare[0] == "lldb") {
      unknowable = unknowable || !add_debugger_commands(bare, nested);
    }
    // "ip netns exec NAME CMD", "ip vrf exec NAME CMD".
    if (bare[0] == "ip" && bare.size() > 4 && (bare[1] == "netns" || bare[1] == "vrf") &&
        bare[2] == "exec") {
      nested.push_back(join_words(bare, 4));
    }
    if (bare[0] == "source" || bare[0] == ".") unknowable = true;
    // sudoedit is sudo's "-e".
    if (bare[0] == "sudoedit") {
      bare[0] = "sudo";
      bare.insert(bare.begin() + 1, "-e");
    }
    if (as_root) forms.emplace_back(util::trim_end("sudo " + join_words(bare, 0)));
    if (bare[0].starts_with("git-") && bare[0].size() > 4) {
      bare.insert(bare.begin() + 1, bare[0].substr(4));
      bare[0] = "git";
    }
    forms.push_back(join_words(bare, 0));
    if (bare[0] == "git") forms.push_back(join_words(without_git_options(bare, env, nested), 0));
    if (bare[0] == "rm") add_rm_forms(bare, forms);
    if (auto script = shell_script(bare)) {
      nested.push_back(std::move(*script));
    } else if (shell_reads_its_input(bare)) {
      shell_reads_input = true;
      reads_input = true;
    } else if (is_shell_program(bare[0])) {
      unknowable = true;  // a script file
      if (auto program = shell_script_on_path(bare)) nested.push_back(std::move(*program));
    }
    if (bare[0] == "eval") nested.push_back(join_words(bare, 1));
    if (auto script = trap_script(bare)) nested.push_back(std::move(*script));
    add_find_commands(bare, nested);
    if (auto text = printed_text(bare)) printed.push_back(std::move(*text));
    if (peeled.by_parallel) {
      if (auto runs = parallel_runs(bare)) {
        nested.insert(nested.end(), runs->lines.begin(), runs->lines.end());
        unknowable = unknowable || runs->from_file;
        continue;
      }
      peeled.fed_by_xargs = true;
    }
    if (peeled.fed_by_xargs) {
      reads_input = true;
      fed_by_xargs.push_back(std::move(peeled));
    }
  }
  if (reads_input && !(one_pipe_only(line) && !printed.empty())) unknowable = true;
  if (shell_reads_input) nested.insert(nested.end(), printed.begin(), printed.end());
  for (const Peeled& command : fed_by_xargs) {
    for (const std::string& text : printed) add_xargs_commands(command, text, nested);
  }
  if (depth >= kMaxNesting) {
    unknowable = unknowable || !nested.empty();
    return;
  }
  for (const std::string& inner : nested) {
    collect_deny_forms(inner, depth + 1, env, forms, unknowable);
  }
}

}  // namespace

CommandReading read_command_line(std::string_view command_line) {
  CommandReading out;
  collect_deny_forms(command_line, 0, {}, out.forms, out.unknowable);
  return out;
}

std::vector<std::string> deny_forms(std::string_view command_line) {
  return read_command_line(command_line).forms;
}

}  // namespace korvel::run
