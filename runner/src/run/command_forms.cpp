#include "run/command_forms.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/shell_words.h"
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

std::vector<std::string> words_of(std::string_view simple) { return command_words(simple); }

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

std::string join_from(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

bool listed(std::string_view list, std::string_view word) {
  for (std::string_view item : util::split_white_space(list)) {
    if (item == word) return true;
  }
  return false;
}

// A program that runs another command, with those of its options that take a
// value, so that the value is not taken for the command ("nice -n 10 sudo
// ls", "timeout -k 5 10 git push"), and its other long options, so that an
// unambiguous prefix of one is read as GNU's option parser reads it.
struct CommandRunner {
  enum class Runs {
    kRest,    // the words after its options and operands, as they stand
    kScript,  // those words joined as one shell command line ("watch")
    kNone,    // no command of its own words; only a script option's value
  };
  std::string_view name;
  std::string_view short_with_value;  // option letters: "-n 10", "-n10"
  std::string_view long_with_value;   // "--adjustment 10", "--adjustment=10"
  std::string_view long_flags;        // its long options that take no value
  int operands = 0;                   // words before the command (a duration)
  bool as_root = false;               // runs it with root's rights, as sudo does
  Runs runs = Runs::kRest;
  // Options whose value is a shell command line ("flock -c 'git push'").
  std::string_view script_short = {};
  std::string_view script_long = {};
  // Its option letters that take no value; "*" when any letter is taken for
  // one. A letter it does not know may take a value, so that where its
  // command starts is not known.
  std::string_view short_flags = "*";
  // Its long options take a value only after "=" (valgrind, firejail): any
  // long option is one word.
  bool long_options_one_word = false;
};

using Runs = CommandRunner::Runs;

constexpr CommandRunner kCommandRunners[] = {
    {"env", "uCS", "--unset --chdir --split-string",
     "--ignore-environment --null --default-signal --ignore-signal --block-signal "
     "--list-signal-handling --debug --help --version",
     0, false, Runs::kRest, {}, {}, "i0v"},
    // "nice -5": the old form of an adjustment.
    {"nice", "n", "--adjustment", "--help --version", 0, false, Runs::kRest, {}, {}, "0123456789"},
    {"ionice", "cnpPu", "--class --classdata --pid --pgid --uid", "--ignore --help --version"},
    {"timeout", "sk", "--signal --kill-after",
     "--foreground --preserve-status --verbose --help --version", 1, false, Runs::kRest, {}, {},
     "fpv"},
    {"stdbuf", "ioe", "--input --output --error", "--help --version", 0, false, Runs::kRest, {}, {},
     ""},
    {"setsid", "", "", "--ctty --fork --wait --help --version", 0, false, Runs::kRest, {}, {},
     "cfw"},
    {"nohup", "", "", "--help --version", 0, false, Runs::kRest, {}, {}, ""},
    {"time", "fo", "--format --output",
     "--append --verbose --portability --quiet --help --version", 0, false, Runs::kRest, {}, {},
     "apvq"},
    {"command", "", "", ""},
    {"builtin", "", "", ""},
    {"exec", "a", "", ""},
    {"coproc", "", "", ""},
    // "function NAME { ...": the body is what runs.
    {"function", "", "", "", 1},
    // "--replace", "--eof" and "--max-lines" take a value only after "=".
    {"xargs", "adEILnPs",
     "--arg-file --delimiter --max-args --max-procs --max-chars --process-slot-var",
     "--null --exit --interactive --no-run-if-empty --open-tty --show-limits --verbose --replace "
     "--eof --max-lines --help --version", 0, false, Runs::kRest, {}, {}, "0eoprtxil"},
    {"taskset", "", "", "--all-tasks --cpu-list --pid --help --version", 1, false, Runs::kRest, {},
     {}, "acp"},
    {"chrt", "TPD", "--sched-runtime --sched-period --sched-deadline",
     "--all-tasks --batch --deadline --fifo --idle --other --rr --reset-on-fork --max --pid "
     "--verbose --help --version",
     1},
    {"flock", "wEc", "--timeout --wait --conflict-exit-code --command",
     "--shared --exclusive --unlock --nonblock --nb --close --no-fork --verbose --help --version",
     1, false, Runs::kRest, "c", "--command", "sxunoFv"},
    {"strace", "abeEIoOpPsSuUX",
     "--output --trace --trace-path --signal --status --quiet --silence --string-limit --user "
     "--env --summary-sort-by --summary-columns --const-print-style --attach --decode-fds "
     "--absolute-timestamps --timestamps --syscall-limit --columns",
     "--follow-forks --output-separately --summary-only --summary --summary-wall-clock "
     "--relative-timestamps --syscall-times --no-abbrev --verbose --raw --stack-trace --debug "
     "--seccomp-bpf --kill-on-exit --daemonize --help --version"},
    {"ltrace", "aAeFlnopsuwx", "--align --output --library --indent",
     "--demangle --help --version"},
    {"watch", "nq", "--interval --equexit",
     "--beep --color --no-color --differences --errexit --chgexit --precise --no-title --no-wrap "
     "--exec --help --version",
     0, false, Runs::kScript},
    {"script", "cEIOBTmo",
     "--command --echo --log-in --log-out --log-io --log-timing --logging-format --output-limit",
     "--append --return --flush --force --quiet --timing --help --version", 0, false, Runs::kNone,
     "c", "--command"},
    // "sg GROUP COMMAND" hands COMMAND to a shell, as "-c" does.
    {"sg", "c", "", "", 1, false, Runs::kScript, "c"},
    {"busybox", "", "", ""},
    {"setpriv", "",
     "--reuid --regid --ruid --rgid --euid --egid --groups --inh-caps --ambient-caps "
     "--bounding-set --securebits --pdeathsig --selinux-label --apparmor-profile "
     "--landlock-access --landlock-rule",
     "--clear-groups --keep-groups --init-groups --no-new-privs --reset-env --dump --help "
     "--version"},
    {"systemd-run", "pEuM",
     "--unit --property --description --slice --nice --working-directory --setenv --uid --gid "
     "--machine --host --on-active --on-boot --on-startup --on-unit-active --on-unit-inactive "
     "--on-calendar --timer-property --path-property --socket-property",
     "--user --system --scope --remain-after-exit --service-type --send-sighup --pty --pipe "
     "--quiet "
     "--wait --collect --no-block --same-dir --shell --help --version"},
    {"doas", "uC", "", "", 0, true},
    {"pkexec", "", "--user", "--disable-internal-agent --keep-cwd --help --version", 0, true},
    {"run0", "uDg",
     "--user --group --nice --chdir --setenv --unit --property --description --slice "
     "--background --machine",
     "--no-ask-password --help --version", 0, true},
    {"chroot", "", "--userspec --groups", "--skip-chdir --help --version", 1, true},
    {"unshare", "SGRw",
     "--setuid --setgid --root --wd --map-user --map-group --map-users --map-groups --propagation",
     "--mount --uts --ipc --net --pid --user --cgroup --time --fork --kill-child --mount-proc "
     "--map-root-user --map-current-user --map-auto --keep-caps --help --version",
     0, true},
    {"nsenter", "tSG", "--target --setuid --setgid",
     "--all --mount --uts --ipc --net --pid --cgroup --user --time --preserve-credentials "
     "--no-fork --help --version",
     0, true},
    {"sudo", "ugpCUrtThDR",
     "--user --group --host --prompt --close-from --other-user --role --type --command-timeout "
     "--chdir --chroot",
     "--login --shell --preserve-env --set-home --non-interactive --stdin --background --askpass "
     "--bell --reset-timestamp --remove-timestamp --preserve-groups --help --version",
     0, true, Runs::kRest, {}, {}, "AbEHiKknPSs"},
    // Fake privileges and fake roots.
    {"fakeroot", "lisb", "--lib --faked --fd-base", "--unknown-is-real --help --version", 0, false,
     Runs::kRest, {}, {}, "uhv"},
    {"fakechroot", "lce", "--lib --config-dir --environment", "--use-system-libs --help --version",
     0, false, Runs::kRest, {}, {}, "shv"},
    {"eatmydata", "", "", "--help --version", 0, false, Runs::kRest, {}, {}, ""},
    {"nocache", "n", "", "", 0, false, Runs::kRest, {}, {}, ""},
    // Resource limits and scheduling.
    {"prlimit", "po", "--pid --output",
     "--noheadings --raw --verbose --help --version --as --core --cpu --data --fsize --locks "
     "--memlock --msgqueue --nice --nofile --nproc --rss --rtprio --rttime --sigpending --stack",
     0, false, Runs::kRest, {}, {}, "Acdeflimnqrstuvx"},
    {"numactl", "imNCpPw",
     "--interleave --preferred --preferred-many --membind --cpunodebind --physcpubind "
     "--weighted-interleave",
     "--localalloc --all --balancing --show --hardware --huge --strict --help", 0, false,
     Runs::kRest, {}, {}, "labsH"},
    {"cgexec", "g", "", "--sticky", 0, false, Runs::kRest, {}, {}, ""},
    {"cpulimit", "lpec", "--limit --pid --exe --cpu",
     "--lazy --include-children --kill --restore --quiet --verbose --background --help", 0, false,
     Runs::kRest, {}, {}, "zikrqvbh"},
    {"trickle", "duwtlnL", "", "", 0, false, Runs::kRest, {}, {}, "hvVs"},
    {"softlimit", "adfmoprtcl", "", "", 0, false, Runs::kRest, {}, {}, ""},
    {"chpst", "uUbe/nlLmdopfcr", "", "", 0, false, Runs::kRest, {}, {}, "vP012"},
    {"setuidgid", "", "", "", 1, false, Runs::kRest, {}, {}, ""},
    {"envuidgid", "", "", "", 1, false, Runs::kRest, {}, {}, ""},
    {"envdir", "", "", "", 1, false, Runs::kRest, {}, {}, ""},
    {"systemd-inhibit", "", "--what --who --why --mode",
     "--list --no-pager --no-legend --help --version", 0, false, Runs::kRest, {}, {}, ""},
    {"caffeinate", "tw", "", "", 0, false, Runs::kRest, {}, {}, "dimsu"},
    {"chronic", "", "", "", 0, false, Runs::kRest, {}, {}, "ev"},
    {"ifne", "", "", "", 0, false, Runs::kRest, {}, {}, "n"},
    // The kernel's personality.
    {"setarch", "", "",
     "--verbose --addr-no-randomize --fdpic-funcptrs --mmap-page-zero --addr-compat-layout "
     "--read-implies-exec --32bit --short-inode --whole-seconds --sticky-timeouts --3gb --4gb "
     "--uname-2.6 --list --help --version",
     1, false, Runs::kRest, {}, {}, "vRFZLXBIST3h"},
    {"linux32", "", "", "--verbose --addr-no-randomize --3gb --4gb --uname-2.6", 0, false,
     Runs::kRest, {}, {}, "vRFZLXBIST3"},
    {"linux64", "", "", "--verbose --addr-no-randomize --3gb --4gb --uname-2.6", 0, false,
     Runs::kRest, {}, {}, "vRFZLXBIST3"},
    {"uname26", "", "", "", 0, false, Runs::kRest, {}, {}, "vRFZLXBIST3"},
    // Time.
    {"faketime", "", "--date-prog", "--exclude-monotonic --help --version", 1, false,
     Runs::kRest, {}, {}, "mf"},
    // Sandboxes and security contexts.
    {"firejail", "", "", "", 0, false, Runs::kRest, {}, {}, "", true},
    {"aa-exec", "pn", "--profile --namespace", "--immediate --debug --verbose --help", 0, false,
     Runs::kRest, {}, {}, "idvh"},
    // Networks.
    {"torsocks", "upaP", "--user --pass --address --port", "--isolate --debug --quiet --version "
     "--help", 0, false, Runs::kRest, {}, {}, "idqh"},
    {"torify", "", "", "", 0, false, Runs::kRest, {}, {}, ""},
    {"proxychains", "f", "", "", 0, false, Runs::kRest, {}, {}, "q"},
    {"proxychains4", "f", "", "", 0, false, Runs::kRest, {}, {}, "q"},
    {"tsocks", "", "", "", 0, false, Runs::kRest, {}, {}, ""},
    // Tracing and debugging.
    {"valgrind", "", "", "", 0, false, Runs::kRest, {}, {}, "vqhd", true},
    {"catchsegv", "", "", "", 0, false, Runs::kRest, {}, {}, ""},
    {"unbuffer", "", "", "", 0, false, Runs::kRest, {}, {}, "p"},
    // Session buses, agents and displays.
    {"ssh-agent", "aEPtO", "", "", 0, false, Runs::kRest, {}, {}, "cDdsh"},
    {"dbus-run-session", "", "--config-file --dbus-daemon", "--help --version"},
    {"dbus-launch", "", "--config-file --autolaunch",
     "--sh-syntax --csh-syntax --auto-syntax --binary-syntax --close-stderr --exit-with-session "
     "--exit-with-x11 --version --help"},
    {"xvfb-run", "efnpsw", "--error-file --auth-file --server-num --xauth-protocol --server-args "
     "--wait", "--auto-servernum --help --listen-tcp", 0, false, Runs::kRest, {}, {}, "ahl"},
    // "entr -s CMD": its utility is a shell command line.
    {"entr", "s", "", "", 0, false, Runs::kRest, "s", {}, "acdnprz"},
    // GNU parallel's command and its ::: arguments are read below.
    {"parallel", "jSdEIkLnNPsX",
     "--jobs --sshlogin --delimiter --eof --max-args --max-lines --max-procs --max-chars "
     "--results --joblog --tmpdir --workdir --timeout --delay --retries --load --memfree",
     "--keep-order --group --ungroup --line-buffer --tag --null --halt --verbose --dry-run "
     "--quote --progress --bar --eta --will-cite --help --version",
     0, false, Runs::kRest, {}, {}, "0gkquvt"},
    {"sem", "j", "--jobs --id", "--fg --bg --wait --semaphore-timeout", 0, false, Runs::kRest, {},
     {}, "w"},
};

const CommandRunner* command_runner(std::string_view word) {
  for (const CommandRunner& r : kCommandRunners) {
    if (program_name(word) == r.name) return &r;
  }
  return nullptr;
}

// GNU's option parser takes an unambiguous prefix of a long option for the
// option ("rm --rec --for /"): the word with its option's full name, or as
// it stands when it names no option of the lists or is the prefix of several.
std::string full_long_option(std::string_view word, std::initializer_list<std::string_view> lists) {
  const std::size_t eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq);
  std::string_view found;
  int matches = 0;
  for (std::string_view list : lists) {
    for (std::string_view option : util::split_white_space(list)) {
      if (option == name) return std::string(word);
      if (name.size() > 2 && option.starts_with(name) && option != found) {
        found = option;
        ++matches;
      }
    }
  }
  if (matches != 1) return std::string(word);
  return std::string(found) + std::string(value);
}

// Words of the shell's grammar that may stand before a command.
bool is_reserved_word(std::string_view word) {
  return listed("! { } if then else elif while until do", word);
}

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
// and the command runners above with their own options and operands; the
// program's path reduced to its last component. "env -S" splits its value
// into the words it runs. "FOO=1 nice -n 10 /usr/bin/sudo ls" -> "sudo ls".
Peeled without_runners(std::vector<std::string> words) {
  Peeled out;
  std::size_t i = 0;
  for (;;) {
    while (i < words.size() && (is_assignment_word(words[i]) || is_reserved_word(words[i]))) ++i;
    const CommandRunner* runner = i < words.size() ? command_runner(words[i]) : nullptr;
    if (runner == nullptr) break;
    if (runner->as_root) out.as_root = true;
    const bool xargs = runner->name == "xargs";
    out.fed_by_xargs = out.fed_by_xargs || xargs;
    out.by_parallel = out.by_parallel || runner->name == "parallel" || runner->name == "sem";
    ++i;
    // "coproc NAME { ...": the name is no command.
    if (runner->name == "coproc" && i + 1 < words.size() && words[i + 1] == "{") ++i;
    int operands = runner->operands;
    bool starts_shell = false;
    const std::size_t scripts_before = out.scripts.size();
    while (i < words.size()) {
      const std::string w = words[i];
      if (w == "--") {
        ++i;
        break;
      }
      std::optional<std::string> value;  // of an option that takes one
      std::string option;                // its name, "-c" or "--command"
      std::size_t taken = 1;
      if (w.starts_with("--")) {
        const std::string full = full_long_option(w, {runner->long_with_value, runner->long_flags});
        const std::size_t eq = full.find('=');
        option = full.substr(0, eq);
        if (listed(runner->long_with_value, option)) {
          if (eq != std::string::npos) {
            value = full.substr(eq + 1);
          } else if (i + 1 < words.size()) {
            value = words[i + 1];
            taken = 2;
          }
        } else if (xargs && option == "--replace") {
          out.xargs_replace = eq == std::string::npos ? "{}" : full.substr(eq + 1);
        } else if (!listed(runner->long_flags, option) && !runner->long_options_one_word) {
          out.unknowable = true;
        }
        starts_shell = starts_shell || option == "--shell" || option == "--login";
      } else if (w.size() > 1 && w[0] == '-') {
        // A bundle of letters ends at the first that takes a value: the rest
        // of the word, or else the next word, is that value.
        for (std::size_t k = 1; k < w.size(); ++k) {
          if (xargs && w[k] == 'i') out.xargs_replace = k + 1 < w.size() ? w.substr(k + 1) : "{}";
          starts_shell = starts_shell || w[k] == 's' || w[k] == 'i';
          if (runner->short_with_value.find(w[k]) == std::string_view::npos) {
            if (runner->short_flags != "*" && runner->short_flags.find(w[k]) == std::string::npos) {
              out.unknowable = true;
            }
            continue;
          }
          option = std::string("-") + w[k];
          if (k + 1 < w.size()) {
            value = w.substr(k + 1);
          } else if (i + 1 < words.size()) {
            value = words[i + 1];
            taken = 2;
          }
          break;
        }
      } else if (runner->name == "env" && is_assignment_word(w)) {
      } else if (operands > 0) {
        --operands;
      } else {
        break;
      }
      if (value && xargs && option == "-I") out.xargs_replace = *value;
      // Its words come from a file then.
      if (value && xargs && (option == "-a" || option == "--arg-file")) out.unknowable = true;
      if (value && ((option.size() == 2 && !runner->script_short.empty() &&
                     runner->script_short.find(option[1]) != std::string_view::npos) ||
                    (!runner->script_long.empty() && option == runner->script_long))) {
        out.scripts.push_back(*value);
      }
      const bool splits =
          runner->name == "env" && value && (option == "-S" || option == "--split-string");
      if (!splits) {
        i += taken;
        continue;
      }
      // "env -S 'sudo ls'": the value's words take the option's place.
      std::vector<std::string> inner = words_of(*value);
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i + taken),
                                    words.end());
      words.resize(i);
      words.insert(words.end(), inner.begin(), inner.end());
      words.insert(words.end(), rest.begin(), rest.end());
    }
    // Given no command, these start a shell, which runs what it reads.
    const bool no_command = i >= words.size();
    if (no_command && (listed("chroot unshare nsenter", runner->name) ||
                       (runner->as_root && starts_shell))) {
      out.reads_input = true;
    }
    // What follows is no command ("script -c CMD FILE": the typescript);
    // without "-c", script starts a shell too.
    if (runner->runs == Runs::kNone) {
      if (scripts_before == out.scripts.size()) out.reads_input = true;
      return out;
    }
    if (runner->runs == Runs::kScript && i < words.size()) {
      out.scripts.push_back(join_from(words, i));
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  if (!words.empty()) words[0] = std::string(program_name(words[0]));
  out.words = std::move(words);
  return out;
}

// git's options before its subcommand that take the next word as their value.
constexpr std::string_view kGitOptionsWithValue =
    "-C -c --git-dir --work-tree --namespace --config-env --super-prefix --attr-source";

// NAME=value words of a command line, wherever they stand (before a
// command, after env or export): what git may read of its environment.
using LineEnv = std::vector<std::pair<std::string, std::string>>;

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
    const bool takes_next = listed(kGitOptionsWithValue, w) && i + 1 < args.size();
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
      nested.push_back(meaning->substr(1) + " " + join_from(rest, 1));
      break;
    }
    std::vector<std::string> expanded = words_of(*meaning);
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
      nested.push_back(join_from(rest, static_cast<std::size_t>(foreach - rest.begin())));
  }
  // "git subtree push" pushes as "git push" does; its own options may stand
  // before the subcommand.
  if (!rest.empty() && rest[0] == "subtree") {
    std::size_t k = 1;
    while (k < rest.size() && rest[k].starts_with('-')) {
      k += listed("-P --prefix -m --message -b --branch --onto --annotate", rest[k]) ? 2 : 1;
    }
    if (k < rest.size() && rest[k] == "push")
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
  }
  std::vector<std::string> out{"git"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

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
    if (w == "--" && user_form) return join_from(words, i + 1);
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
    if (user_form && !w.starts_with('-')) return join_from(words, i);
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
    return decode_backslash_escapes(join_from(words, i), EscapeStyle::kEcho);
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

// The script of "trap SCRIPT SIGNAL...": the shell runs it when the signal
// (or the shell's exit) comes.
std::optional<std::string> trap_script(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "trap") return std::nullopt;
  std::size_t i = 1;
  if (i < words.size() && words[i] == "--") ++i;
  if (i + 1 >= words.size() || words[i] == "-" || words[i].starts_with('-')) return std::nullopt;
  return words[i];
}

// The commands "find -exec CMD ... ;" (and -execdir, -ok, -okdir) runs for
// each file it finds.
void add_find_commands(const std::vector<std::string>& words, std::vector<std::string>& out) {
  if (words.empty() || words[0] != "find") return;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!listed("-exec -execdir -ok -okdir", words[i])) continue;
    std::size_t end = i + 1;
    while (end < words.size() && words[end] != ";" && words[end] != "+" && words[end] != "\\") {
      ++end;
    }
    std::vector<std::string> command(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     words.begin() + static_cast<std::ptrdiff_t>(end));
    if (!command.empty()) out.push_back(join_from(command, 0));
    i = end;
  }
}

void add_built_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out);

// What xargs builds from the text it reads: each line put where its
// replacement string stands ("-I {}"), or else the text's words after the
// command's own ("echo push | xargs git" runs "git push").
void add_xargs_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out) {
  // What a root runner between xargs and the command runs is run as root.
  const std::size_t first = out.size();
  add_built_commands(xargs, text, out);
  if (!xargs.as_root) return;
  for (std::size_t i = first; i < out.size(); ++i) out[i] = "sudo " + out[i];
}

void add_built_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out) {
  if (!xargs.xargs_replace) {
    std::vector<std::string> command = xargs.words;
    for (std::string_view w : util::split_white_space(text)) command.emplace_back(w);
    out.push_back(join_from(command, 0));
    return;
  }
  const std::string& replace = *xargs.xargs_replace;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line(util::trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string> command = xargs.words;
    for (std::string& w : command) {
      if (replace.empty()) continue;
      for (std::size_t at = w.find(replace); at != std::string::npos;
           at = w.find(replace, at + line.size())) {
        w.replace(at, replace.size(), line);
      }
    }
    out.push_back(join_from(command, 0));
  }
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

// "at" and "batch" read the commands they run later from their input, or
// from the file of "-f"; "-l", "-r", "-d" and "-c" run nothing.
enum class LaterReads { kNothing, kInput, kFile };
LaterReads later_reads(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') continue;
    if (w.find('f') != std::string::npos) return LaterReads::kFile;
    if (w.find_first_of("lrdc") != std::string::npos) return LaterReads::kNothing;
  }
  return LaterReads::kInput;
}

// GNU parallel's own form: "parallel CMD ::: A B" runs "CMD A" and "CMD B";
// "parallel ::: 'CMD1' 'CMD2'" runs each; "::::" reads a file. Nothing when
// the words name no ":::" (it reads its input then).
struct ParallelRuns {
  std::vector<std::string> lines;
  bool from_file = false;
};
std::optional<ParallelRuns> parallel_runs(const std::vector<std::string>& command) {
  auto sep = std::find_if(command.begin(), command.end(), [](const std::string& w) {
    return w == ":::" || w == ":::+" || w == "::::" || w == "::::+";
  });
  if (sep == command.end()) return std::nullopt;
  ParallelRuns out;
  const std::vector<std::string> head(command.begin(), sep);
  for (auto it = sep; it != command.end(); ++it) {
    if (it->starts_with("::::")) out.from_file = true;
    if (it->starts_with(":::")) continue;
    out.lines.push_back(head.empty() ? *it : join_from(head, 0) + " " + *it);
  }
  return out;
}

// What a debugger runs: "gdb --args PROG ARGS", "lldb -- PROG ARGS", and the
// shell commands of gdb's "-ex 'shell CMD'" ("!CMD"). A command file ("-x",
// lldb's "-s", "-o") is not read here.
bool add_debugger_commands(const std::vector<std::string>& words, std::vector<std::string>& out) {
  const bool gdb = words[0] == "gdb";
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (gdb && (w == "--args" || w == "-args")) {
      out.push_back(join_from(words, i + 1));
      return true;
    }
    if (!gdb && w == "--") {
      out.push_back(join_from(words, i + 1));
      return true;
    }
    if (gdb && (w == "-ex" || w == "--ex" || w == "-eval-command" || w == "--eval-command" ||
                w == "-iex" || w == "--init-eval-command") &&
        i + 1 < words.size()) {
      const std::string_view c = util::trim(words[++i]);
      if (c.starts_with("shell ")) out.emplace_back(c.substr(6));
      if (c.starts_with('!')) out.emplace_back(c.substr(1));
      continue;
    }
    if ((gdb && listed("-x --x -command --command -ix --init-command", w)) ||
        (!gdb && listed("-s -S -o -O --source --one-line --source-before-file "
                        "--one-line-before-file",
                        w))) {
      return false;
    }
  }
  return true;
}

void collect_deny_forms(std::string_view line, int depth, LineEnv env,
                        std::vector<std::string>& forms, bool& unknowable) {
  std::vector<std::string> parts = split_at_operators(line);
  for (std::string& part : simple_commands(line)) parts.push_back(std::move(part));
  std::vector<std::vector<std::string>> split_parts;
  for (const std::string& part : parts) {
    split_parts.push_back(words_of(collapse_white_space(part)));
    for (const std::string& w : split_parts.back()) {
      if (!is_assignment_word(w)) continue;
      const std::size_t eq = w.find('=');
      env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
  }
  std::vector<std::string> nested;
  std::vector<std::string> printed;
  std::vector<Peeled> fed_by_xargs;
  bool shell_reads_input = false;
  // A program that runs what it reads (a shell, xargs, at) reads a text we
  // know only when the line is that text piped into it.
  bool reads_input = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    forms.push_back(collapse_white_space(parts[k]));
    const std::vector<std::string>& words = split_parts[k];
    forms.push_back(join_from(words, 0));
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
    if (listed("tmux screen expect crontab", bare[0])) unknowable = true;
    if (bare[0] == "gdb" || bare[0] == "lldb") {
      unknowable = unknowable || !add_debugger_commands(bare, nested);
    }
    // "ip netns exec NAME CMD", "ip vrf exec NAME CMD".
    if (bare[0] == "ip" && bare.size() > 4 && (bare[1] == "netns" || bare[1] == "vrf") &&
        bare[2] == "exec") {
      nested.push_back(join_from(bare, 4));
    }
    if (bare[0] == "source" || bare[0] == ".") unknowable = true;
    // sudoedit is sudo's "-e".
    if (bare[0] == "sudoedit") {
      bare[0] = "sudo";
      bare.insert(bare.begin() + 1, "-e");
    }
    if (as_root) forms.emplace_back(util::trim_end("sudo " + join_from(bare, 0)));
    if (bare[0].starts_with("git-") && bare[0].size() > 4) {
      bare.insert(bare.begin() + 1, bare[0].substr(4));
      bare[0] = "git";
    }
    forms.push_back(join_from(bare, 0));
    if (bare[0] == "git") forms.push_back(join_from(without_git_options(bare, env, nested), 0));
    if (bare[0] == "rm") add_rm_forms(bare, forms);
    if (auto script = shell_script(bare)) {
      nested.push_back(std::move(*script));
    } else if (shell_reads_its_input(bare)) {
      shell_reads_input = true;
      reads_input = true;
    } else if (is_shell_program(bare[0])) {
      unknowable = true;  // a script file
    }
    if (bare[0] == "eval") nested.push_back(join_from(bare, 1));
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
