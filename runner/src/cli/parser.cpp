/*
 * Walks the words once, left to right, and keeps one Level for each command entered, root first.
 * The last level takes positionals and the command's own options, while a global option given
 * below the root is stored at the root's level. Once the words are used up, each level is filled
 * from environment and defaults and checked, and the chain is folded into one nested ArgMatches.
 * Help, version and usage errors can arise at any depth, so they leave by a thrown Stop that the
 * entry point turns into a ParseExit. A Parser holds the state of one walk and is good for a
 * single run.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "cli/help.h"
#include "cli/value_parse.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

// One command on the path from the root to the command being read. The spec is borrowed from the
// caller's tree, which has to outlive the parse.
struct Level {
  const CommandSpec* descr = nullptr;
  ArgMatches matches;
  std::size_t next_positional = 0;  // index among the command's positionals
};

// Thrown inside this file only; parse_command_line turns it into its outcome.
struct Stop {
  ParseExit exit;
};

std::string error_text(std::span<const CommandSpec* const> path, std::string_view bin_name,
                       std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     render_usage(path, bin_name));
}

class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args, const ParseOptions& options)
      : root_(root), args_(args), options_(options) {
    // The root level is there from the start and no level is ever popped, so front() and back() of
    // levels_ are valid throughout.
    levels_.push_back(Level{&root, {}, 0});
  }

  // The position moves on before step() runs, because step() may itself take further words: an
  // option its value, or "help" the rest of the line.
  ArgMatches run() {
    while (pos_ < args_.size()) step(args_[pos_++]);
    // Has to run before the fold below, which moves the matches out of the levels that validation
    // reads and fills.
    finish();
    // Fold the chain into nested results, deepest first.
    ArgMatches result = std::move(levels_.back().matches);
    // With levels root, a, b: i = 2 puts b's result into a's, i = 1 puts that into the root's.
    // With the root alone the loop does not run.
    for (std::size_t i = levels_.size() - 1; i > 0; --i) {
      ArgMatches parent = std::move(levels_[i - 1].matches);
      parent.set_subcommand(levels_[i].descr->name, std::move(result));
      result = std::move(parent);
    }
    return result;
  }

 private:
  std::vector<const CommandSpec*> path() const {
    std::vector<const CommandSpec*> out;
    for (const Level& l : levels_) out.push_back(l.descr);
    return out;
  }

  // The usage line shown is that of the deepest command entered so far, even when the message
  // concerns an option of the root.
  [[noreturn]] void fail(std::string_view message) {
    throw Stop{ParseExit{kUsageExitStatus, error_text(path(), options_.bin_name, message), false}};
  }

  [[noreturn]] void show_help(std::vector<const CommandSpec*> p, bool long_help) {
    throw Stop{ParseExit{0, render_help(p, options_.bin_name, long_help), true}};
  }

  Level& current() { return levels_.back(); }

  // The option named `--name` at the current command, else a global one.
  const ArgSpec* lookup_long(std::string_view name, bool& global) {
    // The current command's own option wins over a global one of the same name, and a root option
    // not marked global is unknown below the root. At the root itself the first lookup finds
    // global options too, so `global` stays false there; the value still lands in the root's
    // level, which is then the current one.
    global = false;
    if (const ArgSpec* a = current().descr->find_long(name)) return a;
    const ArgSpec* a = root_.find_long(name);
    if (a && a->global) {
      global = true;
      return a;
    }
    return nullptr;
  }

  void step(const std::string& word) {
    // Comes before every other test, so that "--" and words beginning with "-" are kept as values
    // once a trailing positional has begun.
    if (trailing_) {
      add_value(current(), *trailing_, word);
      return;
    }
    if (!positional_only_) {
      // Only the first "--" is dropped; a second one is an ordinary positional value.
      if (word == "--") {
        positional_only_ = true;
        return;
      }
      // A lone "-" passes both dash tests and is read as a subcommand name or a positional value.
      if (word.size() > 2 && word.starts_with("--")) return long_option(word);
      if (word.size() > 1 && word.front() == '-') return short_options(word);
      // A command with subcommands takes any plain word as a subcommand name, so its own
      // positionals can be reached only after "--".
      if (!current().descr->subcommands.empty()) return subcommand(word);
    }
    positional_value(word);
  }

  void long_option(const std::string& word) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first "=": `--x=a=b` gives the name x and the value "a=b". `--x=` gives an
    // attached empty value, which is not the same as no attached value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    bool global = false;
    const ArgSpec* descr = lookup_long(body, global);
    if (!descr) {
      // Reached only when the specs declare no such option, so a declared `--help` or `--version`
      // takes precedence.
      if (body == "help") show_help(path(), true);
      if (body == "version" && levels_.size() == 1 && !root_.version.empty()) show_version();
      fail(fmt::format("unexpected argument '--{}' found", util::decode_utf8_lossy(body)));
    }
    Level& level = global ? levels_.front() : current();
    if (!descr->takes_value()) {
      if (attached) {
        fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                         util::decode_utf8_lossy(*attached), arg_display(*descr)));
      }
      // Goes before add_value because a global option given again has its old values cleared here;
      // in the other order the new value would be lost.
      record_occurrence(*descr, global);
      add_value(level, *descr, "");
      return;
    }
    std::string raw;
    // An attached value is taken whatever it begins with. A separate word is taken only if it does
    // not look like an option: "-" alone is accepted, "--" and "-1" are not.
    if (attached) {
      raw = std::string(*attached);
    } else if (pos_ < args_.size() && !looks_like_option(args_[pos_])) {
      raw = args_[pos_++];
    } else {
      std::string message =
          fmt::format("a value is required for '{}' but none was supplied", arg_display(*descr));
      // "--limit -1" reads "-1" as an option: say how to give it as the value.
      if (pos_ < args_.size() && looks_like_dash_value(args_[pos_]))
        message += fmt::format("\n\n  tip: to pass '{0}' as a value, use '--{1}={0}'", args_[pos_],
                               descr->long_name);
      fail(message);
    }
    record_occurrence(*descr, global);
    add_value(level, *descr, raw);
  }

  // Only single-letter flags exist; "-yh" is read letter by letter.
  void short_options(const std::string& word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      char c = word[i];
      // Looks only at the current command: unlike long options, a short flag of the root is not
      // found below it.
      const ArgSpec* descr = current().descr->find_short(c);
      if (!descr) {
        // Stops at once, so letters after the "h" are never looked at, while those before it have
        // already been checked and recorded.
        if (c == 'h') show_help(path(), false);
        if (c == 'V' && levels_.size() == 1 && !root_.version.empty()) show_version();
        // Decodes the whole character at i, so that the message does not show a single byte cut
        // out of a multi-byte letter.
        util::DecodedChar ch = util::decode_utf8_at(word, i);
        fail(fmt::format("unexpected argument '-{}' found",
                         util::decode_utf8_lossy(std::string_view(word).substr(i, ch.length))));
      }
      record_occurrence(*descr, false);
      add_value(current(), *descr, "");
    }
  }

  [[noreturn]] void show_version() {
    throw Stop{ParseExit{0, fmt::format("{} {}\n", root_.name, root_.version), true}};
  }

  static bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word.front() == '-';
  }

  // "-1", "-created_at": a value that begins with "-" rather than a flag (no
  // flag of ours is "-" and a digit, nor "-c…" where there is no "-c").
  bool looks_like_dash_value(const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    if (word[1] >= '0' && word[1] <= '9') return true;
    return !current().descr->find_short(word[1]) && !root_.find_short(word[1]);
  }

  void subcommand(const std::string& word) {
    const CommandSpec* descr = current().descr;
    // Tested before the tree is searched, so a declared subcommand named "help" would never be
    // entered.
    if (word == "help") return help_subcommand();
    const CommandSpec* sub = descr->find_subcommand(word);
    if (!sub) fail(fmt::format("unrecognized subcommand '{}'", util::decode_utf8_lossy(word)));
    // The new level becomes the current one for all later words. Growing the vector can move the
    // levels, so no Level reference may be held across this call.
    levels_.push_back(Level{sub, {}, 0});
  }

  // `help [COMMAND]...`: the long help of the named command below this one.
  [[noreturn]] void help_subcommand() {
    // Works on a copy of the path and opens no levels, so nothing is validated: `help a b` from
    // the root shows the help of b without its required arguments. With no names it shows the
    // current command's help.
    std::vector<const CommandSpec*> p = path();
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const CommandSpec* sub = p.back()->find_subcommand(name);
      if (!sub) fail(fmt::format("unrecognized subcommand '{}'", util::decode_utf8_lossy(name)));
      p.push_back(sub);
    }
    show_help(p, true);
  }

  void positional_value(const std::string& word) {
    Level& level = current();
    // Counts positionals only. With args --x, A, B and next_positional 1, A is number 0 and B is
    // number 1, so B is the target.
    std::size_t seen = 0;
    const ArgSpec* target = nullptr;
    for (const ArgSpec& a : level.descr->args) {
      if (!a.is_positional()) continue;
      if (seen++ == level.next_positional) {
        target = &a;
        break;
      }
    }
    if (!target) {
      fail(fmt::format("unexpected argument '{}' found", util::decode_utf8_lossy(word)));
    }
    add_value(level, *target, word);
    if (target->trailing) {
      trailing_ = target;  // nothing after it can open a subcommand, so the level stays
    } else if (!target->multiple) {
      // A repeatable positional is not stepped past and takes all later positional words, so one
      // declared after it would get none.
      ++level.next_positional;
    }
  }

  // A second occurrence at one level is refused; a global option given again
  // at another depth replaces the earlier value.
  void record_occurrence(const ArgSpec& descr, bool global) {
    if (descr.multiple) return;
    // The depth is part of the key: in `--x 1 cmd --x 2` with a global --x, the entries are (0, x,
    // false) and (1, x, true), so both pass and the second replaces the first. Twice after cmd
    // gives the same key twice and fails. The flag keeps a subcommand's own argument apart from a
    // global one with the same id.
    const std::size_t depth = levels_.size() - 1;
    if (!seen_.emplace(depth, descr.id, global).second) {
      fail(fmt::format("the argument '{}' cannot be used multiple times", arg_display(descr)));
    }
    if (global) {
      if (MatchedArg* m = levels_.front().matches.find(descr.id)) m->values.clear();
    }
  }

  void add_value(Level& level, const ArgSpec& descr, std::string_view raw) {
    // Parsed before the slot is asked for, so a refused value leaves no trace in the matches.
    auto value = parse_value(descr, raw);
    if (!value) fail(value.error().message());
    MatchedArg& slot = level.matches.slot(descr);
    slot.source = ValueSource::CommandLine;
    slot.values.push_back(std::move(*value));
  }

  std::optional<std::string> env(const std::string& name) const {
    // A supplied lookup replaces the process environment completely; there is no fallback from one
    // to the other.
    if (options_.getenv) return options_.getenv(name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  static std::string env_value_error(const ArgSpec& a, std::string_view raw,
                                     const std::string& message) {
    if (!util::is_valid_utf8(raw)) {
      return fmt::format("the environment variable {} is not valid UTF-8", a.env);
    }
    return fmt::format("{} (from the environment variable {})", message, a.env);
  }

  // Fills environment fallbacks and defaults, then checks requirements.
  void validate_level(Level& level) {
    const CommandSpec& cmd = *level.descr;
    const bool is_root = level.descr == &root_;
    for (const ArgSpec& a : cmd.args) {
      // The order sets the precedence: command line, then environment, then default, then false
      // for a flag. All of it is done before the requirement checks below, so a required argument
      // filled from its environment variable counts as given.
      if (level.matches.contains(a.id)) continue;
      // Global options get their fallbacks in the root's level alone, where their typed values are
      // stored as well.
      if (a.global && !is_root) continue;
      if (!a.env.empty()) {
        // A variable set to an empty text counts as unset, and the default applies.
        if (auto v = env(a.env); v && !v->empty()) {
          auto value = parse_value(a, *v);
          // The user did not type this value: say where it came from.
          if (!value) fail(env_value_error(a, *v, value.error().message()));
          MatchedArg& slot = level.matches.slot(a);
          slot.source = ValueSource::Env;
          slot.values.push_back(std::move(*value));
          continue;
        }
      }
      if (a.default_value) {
        MatchedArg& slot = level.matches.slot(a);
        slot.source = ValueSource::Default;
        if (a.kind == ValueKind::Flag) {
          slot.values.emplace_back(*a.default_value == "true");
          continue;
        }
        auto value = parse_value(a, *a.default_value);
        if (!value) fail(value.error().message());
        slot.values.push_back(std::move(*value));
        continue;
      }
      if (a.kind == ValueKind::Flag) {
        MatchedArg& slot = level.matches.slot(a);
        slot.source = ValueSource::Default;
        slot.values.emplace_back(false);
      }
    }

    for (const ArgGroupSpec& g : cmd.groups) {
      if (g.multiple) continue;
      const ArgSpec* first = nullptr;
      for (const std::string& id : g.members) {
        const MatchedArg* m = level.matches.find(id);
        // Only typed arguments can conflict. A member filled from the environment or a default
        // does not clash with one on the command line.
        if (!m || m->source != ValueSource::CommandLine) continue;
        const ArgSpec* a = cmd.find_arg(id);
        if (first) {
          fail(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*first),
                           arg_display(*a)));
        }
        first = a;
      }
    }

    std::vector<std::string> missing;
    std::vector<std::string> grouped;
    for (const ArgGroupSpec& g : cmd.groups) {
      if (!g.required) continue;
      bool any = false;
      std::string alt;
      for (const std::string& id : g.members) {
        // Members are noted even when the group is satisfied, so the loop below does not demand
        // each of them separately.
        grouped.push_back(id);
        any = any || level.matches.contains(id);
        if (!alt.empty()) alt += '|';
        // Group members must be ids of this same command's arguments, as the lookup result is used
        // unchecked.
        alt += arg_display(*cmd.find_arg(id));
      }
      if (!any) missing.push_back(fmt::format("<{}>", alt));
    }
    for (const ArgSpec& a : cmd.args) {
      if (!a.required || level.matches.contains(a.id)) continue;
      if (std::find(grouped.begin(), grouped.end(), a.id) != grouped.end()) continue;
      missing.push_back(arg_display(a));
    }
    // Everything missing at this level is gathered first, so one message names it all.
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& m : missing) message += fmt::format("\n  {}", m);
      fail(message);
    }
  }

  void finish() {
    // Root first, so its problems are reported ahead of a subcommand's, and a missing argument
    // ahead of a missing subcommand.
    for (Level& level : levels_) validate_level(level);
    const CommandSpec& cmd = *current().descr;
    if (cmd.subcommand_required) {
      // Named without its subcommand: the group's help, as a usage error.
      throw Stop{ParseExit{kUsageExitStatus, render_help(path(), options_.bin_name, false), false}};
    }
  }

  // The spec, the words and the options are borrowed; the stored ArgSpec pointers also point into
  // the spec tree.
  const CommandSpec& root_;
  std::span<const std::string> args_;
  const ParseOptions& options_;
  std::vector<Level> levels_;
  std::size_t pos_ = 0;
  bool positional_only_ = false;
  // Once set it is never cleared: step() hands every remaining word to this argument.
  const ArgSpec* trailing_ = nullptr;
  // (depth, id, global) of every non-repeatable argument given.
  std::set<std::tuple<std::size_t, std::string, bool>> seen_;
};

}  // namespace

// Only Stop is caught here; any other exception passes on to the caller.
ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args,
                                const ParseOptions& options) {
  try {
    Parser parser(root, args, options);
    return parser.run();
  } catch (Stop& stop) {
    return std::move(stop.exit);
  }
}

ParseExit usage_error(const CommandSpec& root, std::string_view bin_name,
                      std::string_view message) {
  const CommandSpec* path[] = {&root};
  return ParseExit{kUsageExitStatus, error_text(path, bin_name, message), false};
}

}  // namespace korvel::cli
