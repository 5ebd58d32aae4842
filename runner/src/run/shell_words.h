// Shell words of a command line as a POSIX shell splits them, for the
// approval policy. Agents hand their commands over wrapped in a shell
// (Codex sends "/bin/bash -lc '<script>'"); a list pattern says something
// only about the script inside, so the policy judges that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::run {

struct ShellWords {
  std::vector<std::string> words;  // quotes and backslashes removed
  // An operator, a substitution or an expansion stood outside quotes; the
  // words then describe only part of what the shell would run.
  bool plain = true;
};

// The shell's backslash escapes decoded: those of $'...' (kAnsiC), or those
// of echo -e and printf (kEcho: an octal escape starts with \0).
enum class EscapeStyle { kAnsiC, kEcho };
std::string decode_backslash_escapes(std::string_view text, EscapeStyle style);

// Nothing when a quote is left open or the text ends in a lone backslash.
std::optional<ShellWords> split_shell_words(std::string_view text);

// The last path component of a program word ("/usr/bin/sudo" -> "sudo").
std::string_view program_name(std::string_view word);

// The words from `first` on, joined by one space.
std::string join_words(const std::vector<std::string>& words, std::size_t first);

// Whether `word` is one of the white-space-separated words of `list`.
bool in_word_list(std::string_view list, std::string_view word);

// True for a word of the form NAME=value.
bool is_assignment_word(std::string_view word);

// True for the program names of the shells whose "-c" runs a script.
bool is_shell_program(std::string_view name);

// The simple commands of a command line: the parts between the operators
// that stand outside quotes (";", "&", "|", "(", ")", "`", line breaks),
// quotes kept, with their redirections taken out wherever they stand
// ("2>/dev/null git push" is "git push"), and what a here-string or a
// here-document gives the command to read. Quotes left open run to the end
// of the text.
struct SimpleCommand {
  std::string text;
  std::vector<std::string> inputs;
};
std::vector<SimpleCommand> split_at_operators(std::string_view text);

// The text with each unquoted "$IFS" and "${IFS}" as a blank: the shell
// splits the field there ("git${IFS}push" runs "git push"). The text as it
// was when it holds none.
std::string with_ifs_as_blanks(std::string_view text);

// The text with its line continuations (a backslash before a line break,
// outside single quotes) removed, as the shell reads it before anything else.
std::string join_continued_lines(std::string_view text);

struct UnwrappedCommand {
  std::string text;  // the innermost script found
  // A shell is run in a form this cannot read (a script file, standard
  // input, extra arguments, options it does not know, nesting too deep).
  bool opaque = false;
};

// Peels "sh|bash|zsh|dash|ksh -c|-lc '<script>'" (after variable
// assignments and a bare "env"), a few levels deep. A command that is no
// such wrapper comes back as it was.
UnwrappedCommand unwrap_shell_command(std::string_view command);

}  // namespace korvel::run
