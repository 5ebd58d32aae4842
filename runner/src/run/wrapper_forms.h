// The programs that run another command given as their arguments (env,
// nice, timeout, sudo, xargs, parallel, find -exec, at, a debugger, ...),
// each read by its own option grammar, so that the command it runs is seen
// as the deny list's patterns are written: without what runs it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::run {

// A command as it runs once what runs it is taken away.
struct Peeled {
  std::vector<std::string> words;
  bool as_root = false;  // one of its runners runs it with root's rights
  // Command lines it runs besides: a runner's script option, the words of a
  // runner that hands them to a shell.
  std::vector<std::string> scripts;
  bool fed_by_xargs = false;                 // xargs runs it with words it reads
  std::optional<std::string> xargs_replace;  // what xargs replaces with them
  // A runner given an option it does not know: where its command starts,
  // and so what runs, is not known.
  bool unknowable = false;
  // A root runner told to start a shell ("sudo -s", "doas -s") with no
  // command: the shell runs what it reads.
  bool reads_input = false;
  bool by_parallel = false;  // GNU parallel (or its "sem") runs it
};

// The command without what runs it: leading assignments and reserved words,
// and the command runners with their own options and operands; the
// program's path reduced to its last component. "env -S" splits its value
// into the words it runs. "FOO=1 nice -n 10 /usr/bin/sudo ls" -> "sudo ls".
Peeled without_runners(std::vector<std::string> words);

// GNU's option parser takes an unambiguous prefix of a long option for the
// option ("rm --rec --for /"): the word with its option's full name, or as
// it stands when it names no option of the lists or is the prefix of several.
std::string full_long_option(std::string_view word, std::initializer_list<std::string_view> lists);

// The commands "find -exec CMD ... ;" (and -execdir, -ok, -okdir) runs for
// each file it finds.
void add_find_commands(const std::vector<std::string>& words, std::vector<std::string>& out);

// What xargs builds from the text it reads ("echo push | xargs git" runs
// "git push"), as root when a root runner stands between.
void add_xargs_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out);

// "at" and "batch" read the commands they run later from their input, or
// from the file of "-f"; "-l", "-r", "-d" and "-c" run nothing.
enum class LaterReads { kNothing, kInput, kFile };
LaterReads later_reads(const std::vector<std::string>& words);

// GNU parallel's own form: "parallel CMD ::: A B" runs "CMD A" and "CMD B";
// "parallel ::: 'CMD1' 'CMD2'" runs each; "::::" reads a file. Nothing when
// the words name no ":::" (it reads its input then).
struct ParallelRuns {
  std::vector<std::string> lines;
  bool from_file = false;
};
std::optional<ParallelRuns> parallel_runs(const std::vector<std::string>& command);

// What a debugger runs ("gdb --args PROG ARGS", "lldb -- PROG ARGS", gdb's
// "-ex 'shell CMD'"), added to `out`; false when it reads a command file.
bool add_debugger_commands(const std::vector<std::string>& words, std::vector<std::string>& out);

}  // namespace korvel::run
