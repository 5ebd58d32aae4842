#include "run/wrapper_forms.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "run/command_forms.h"
#include "run/shell_words.h"
#include "util/text.h"

namespace korvel::run {

namespace {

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
  // A program that runs a command only under one of these subcommands
  // ("perf stat", "uv run"): the subcommand is the word after its name.
  std::string_view subcommands = {};
  // What its "--" hands the words after it to ("capsh -- -c CMD" runs
  // "bash -c CMD"); empty: they are the command.
  std::string_view dashes_run = {};
};

using Runs = CommandRunner::Runs;

// clang-format off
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
    // Memory and scheduling limits of the command it runs.
    {"choom", "np", "--adjust --pid", "--help --version", 0, false, Runs::kRest, {}, {}, "hV"},
    {"uclampset", "mMp", "--pid", "--all-tasks --reset-on-fork --system --verbose --max --help "
     "--version", 0, false, Runs::kRest, {}, {}, "aRsvVh"},
    // "capsh [--OPTION=VALUE...] -- ARGS" runs a shell with ARGS.
    {"capsh", "", "", "", 0, false, Runs::kRest, {}, {}, "", true, {}, "bash"},
    // Measuring and recording: the command follows the subcommand's options.
    {"perf", "eprtCGIoDMxjFmLuc",
     "--event --repeat --pid --tid --cpu --cgroup --interval-print --output --delay --metrics "
     "--field-separator --control --call-graph --freq --count --mmap-pages --user-regs "
     "--intr-regs --clockid --switch-output --duration --expr --filter",
     "--all-cpus --no-inherit --scale --verbose --null --detailed --big-num --no-aggr "
     "--per-socket --per-core --per-thread --per-node --topdown --quiet --append --raw-samples "
     "--no-buildid --no-buildid-cache --stat --timestamp --data --period --sample-cpu --help",
     0, false, Runs::kRest, {}, {}, "aAgnqSvdBsTNPiRWz", false, "stat record trace ftrace"},
    {"rr", "", "", "", 0, false, Runs::kRest, {}, {}, "", false, "record"},
    // Process supervisors that run their command and stay its parent.
    {"tini", "pe", "", "", 0, false, Runs::kRest, {}, {}, "svgwlh"},
    {"dumb-init", "r", "--rewrite", "--single-child --verbose --version --help", 0, false,
     Runs::kRest, {}, {}, "cvhV"},
    {"daemonize", "ceEoplu", "", "", 0, false, Runs::kRest, {}, {}, "av"},
    {"nq", "", "", "", 0, false, Runs::kRest, {}, {}, "cqtw"},
    // Locks: "lckdo LOCKFILE CMD", "with-lock-ex -w LOCKFILE CMD".
    {"lckdo", "W", "", "", 1, false, Runs::kRest, {}, {}, "wq"},
    {"with-lock-ex", "", "", "", 1, false, Runs::kRest, {}, {}, "wqf"},
    // Environments that run a command inside them.
    {"direnv", "", "", "", 1, false, Runs::kRest, {}, {}, "", false, "exec"},
    {"poetry", "CP", "--directory --project", "--quiet --verbose --no-interaction --ansi "
     "--no-ansi --no-plugins --no-cache", 0, false, Runs::kRest, {}, {}, "qvn", false, "run"},
    {"pipenv", "", "", "", 0, false, Runs::kRest, {}, {}, "", false, "run"},
    {"uv", "p", "--python --directory --project --package --with --env-file --extra --group",
     "--no-project --isolated --frozen --locked --no-sync --all-extras --quiet --verbose "
     "--offline --active", 0, false, Runs::kRest, {}, {}, "qv", false, "run"},
    {"bundle", "", "", "--keep-file-descriptors", 0, false, Runs::kRest, {}, {}, "", false,
     "exec"},
    {"conda", "npc", "--name --prefix --cwd", "--live-stream --no-capture-output --verbose", 0,
     false, Runs::kRest, {}, {}, "v", false, "run"},
    {"toolbox", "cdr", "--container --distro --release", "", 0, false, Runs::kRest, {}, {}, "",
     false, "run"},
    {"flatpak-spawn", "", "", "", 0, false, Runs::kRest, {}, {}, "", true},
    {"sem", "j", "--jobs --id", "--fg --bg --wait --semaphore-timeout", 0, false, Runs::kRest, {},
     {}, "w"},
};
// clang-format on

const CommandRunner* command_runner(const std::vector<std::string>& words, std::size_t i) {
  for (const CommandRunner& r : kCommandRunners) {
    if (program_name(words[i]) != r.name) continue;
    if (r.subcommands.empty()) return &r;
    if (i + 1 < words.size() && in_word_list(r.subcommands, words[i + 1])) return &r;
  }
  return nullptr;
}

}  // namespace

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

namespace {

// Words of the shell's grammar that may stand before a command.
bool is_reserved_word(std::string_view word) {
  return in_word_list("! { } if then else elif while until do", word);
}

}  // namespace

// The command without what runs it: leading assignments and reserved words,
// and the command runners above with their own options and operands; the
// program's path reduced to its last component. "env -S" splits its value
// into the words it runs. "FOO=1 nice -n 10 /usr/bin/sudo ls" -> "sudo ls".
Peeled without_runners(std::vector<std::string> words) {
  Peeled out;
  std::size_t i = 0;
  for (;;) {
    while (i < words.size() && (is_assignment_word(words[i]) || is_reserved_word(words[i]))) ++i;
    const CommandRunner* runner = i < words.size() ? command_runner(words, i) : nullptr;
    if (runner == nullptr) break;
    if (runner->as_root) out.as_root = true;
    const bool xargs = runner->name == "xargs";
    out.fed_by_xargs = out.fed_by_xargs || xargs;
    out.by_parallel = out.by_parallel || runner->name == "parallel" || runner->name == "sem";
    i += runner->subcommands.empty() ? 1 : 2;
    // "coproc NAME { ...": the name is no command.
    if (runner->name == "coproc" && i + 1 < words.size() && words[i + 1] == "{") ++i;
    int operands = runner->operands;
    bool starts_shell = false;
    const std::size_t scripts_before = out.scripts.size();
    while (i < words.size()) {
      const std::string w = words[i];
      if (w == "--") {
        if (runner->dashes_run.empty()) {
          ++i;
        } else {
          words[i] = std::string(runner->dashes_run);
        }
        break;
      }
      std::optional<std::string> value;  // of an option that takes one
      std::string option;                // its name, "-c" or "--command"
      std::size_t taken = 1;
      if (w.starts_with("--")) {
        const std::string full = full_long_option(w, {runner->long_with_value, runner->long_flags});
        const std::size_t eq = full.find('=');
        option = full.substr(0, eq);
        if (in_word_list(runner->long_with_value, option)) {
          if (eq != std::string::npos) {
            value = full.substr(eq + 1);
          } else if (i + 1 < words.size()) {
            value = words[i + 1];
            taken = 2;
          }
        } else if (xargs && option == "--replace") {
          out.xargs_replace = eq == std::string::npos ? "{}" : full.substr(eq + 1);
        } else if (!in_word_list(runner->long_flags, option) && !runner->long_options_one_word) {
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
      std::vector<std::string> inner = command_words(*value);
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i + taken),
                                    words.end());
      words.resize(i);
      words.insert(words.end(), inner.begin(), inner.end());
      words.insert(words.end(), rest.begin(), rest.end());
    }
    // Given no command, these start a shell, which runs what it reads.
    const bool no_command = i >= words.size();
    if (no_command && (in_word_list("chroot unshare nsenter", runner->name) ||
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
      out.scripts.push_back(join_words(words, i));
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  if (!words.empty()) words[0] = std::string(program_name(words[0]));
  out.words = std::move(words);
  return out;
}

// The commands "find -exec CMD ... ;" (and -execdir, -ok, -okdir) runs for
// each file it finds.
void add_find_commands(const std::vector<std::string>& words, std::vector<std::string>& out) {
  if (words.empty() || words[0] != "find") return;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!in_word_list("-exec -execdir -ok -okdir", words[i])) continue;
    std::size_t end = i + 1;
    while (end < words.size() && words[end] != ";" && words[end] != "+" && words[end] != "\\") {
      ++end;
    }
    std::vector<std::string> command(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     words.begin() + static_cast<std::ptrdiff_t>(end));
    if (!command.empty()) out.push_back(join_words(command, 0));
    i = end;
  }
}

namespace {
void add_built_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out);
}  // namespace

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

namespace {

void add_built_commands(const Peeled& xargs, const std::string& text,
                        std::vector<std::string>& out) {
  if (!xargs.xargs_replace) {
    std::vector<std::string> command = xargs.words;
    for (std::string_view w : util::split_white_space(text)) command.emplace_back(w);
    out.push_back(join_words(command, 0));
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
    out.push_back(join_words(command, 0));
  }
}

}  // namespace

// "at" and "batch" read the commands they run later from their input, or
// from the file of "-f"; "-l", "-r", "-d" and "-c" run nothing.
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
    out.lines.push_back(head.empty() ? *it : join_words(head, 0) + " " + *it);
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
      out.push_back(join_words(words, i + 1));
      return true;
    }
    if (!gdb && w == "--") {
      out.push_back(join_words(words, i + 1));
      return true;
    }
    if (gdb &&
        (w == "-ex" || w == "--ex" || w == "-eval-command" || w == "--eval-command" ||
         w == "-iex" || w == "--init-eval-command") &&
        i + 1 < words.size()) {
      const std::string_view c = util::trim(words[++i]);
      if (c.starts_with("shell ")) out.emplace_back(c.substr(6));
      if (c.starts_with('!')) out.emplace_back(c.substr(1));
      continue;
    }
    if ((gdb && in_word_list("-x --x -command --command -ix --init-command", w)) ||
        (!gdb && in_word_list("-s -S -o -O --source --one-line --source-before-file "
                              "--one-line-before-file",
                              w))) {
      return false;
    }
  }
  return true;
}

}  // namespace korvel::run
