/*
 * Turns the command grammar into usage lines and help pages, as plain text that the caller prints.
 * render_help puts together the about text, the line from render_usage, the subcommands, the
 * positionals and the options, in that order. It gathers the entries as Rows first, because a
 * column can be aligned only once its widest entry is known, and then hands them to the compact or
 * the long layout. Both public functions read the last element of `path` as the command and the
 * first as the root, so `path` must not be empty.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/value_parse.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Display width in characters (code points), for column alignment.
std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is two bytes
    // but adds 1. Double-width characters also add only 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// True when a visible enum argument of the command itself explains at least one of its values. The
// root's global options are not looked at, so they cannot switch a subcommand to the long layout.
bool has_value_help(const CommandSpec& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) {
    return !a.hidden && a.kind == ValueKind::Enum &&
           std::any_of(a.possible_values.begin(), a.possible_values.end(),
                       [](const PossibleValue& pv) { return !pv.help.empty(); });
  });
}

// The arguments a command accepts, in help order: its own, then the root's
// global options (the root lists them as its own).
std::vector<const ArgSpec*> visible_args(std::span<const CommandSpec* const> path) {
  // The pointers lead into the grammar's own specs, which must outlive the result.
  std::vector<const ArgSpec*> out;
  const CommandSpec& cmd = *path.back();
  for (const ArgSpec& a : cmd.args) {
    if (!a.hidden) out.push_back(&a);
  }
  // For the root itself the loop above has already taken the global options; a second pass would
  // list them twice.
  if (path.size() > 1) {
    for (const ArgSpec& a : path.front()->args) {
      if (a.global && !a.hidden) out.push_back(&a);
    }
  }
  return out;
}

std::string option_column(const ArgSpec& a) {
  // The six spaces are as wide as "  -x, ", so the long names line up whether or not there is a
  // short one.
  std::string out = a.short_name != '\0' ? fmt::format("  -{}, ", a.short_name) : "      ";
  out += fmt::format("--{}", a.long_name);
  if (a.takes_value()) out += fmt::format(" <{}>", a.value_name);
  return out;
}

std::string positional_column(const ArgSpec& a) {
  std::string out =
      a.required ? fmt::format("  <{}>", a.value_name) : fmt::format("  [{}]", a.value_name);
  if (a.multiple) out += "...";
  return out;
}

std::vector<std::string> decorations(const ArgSpec& a, bool long_values) {
  std::vector<std::string> out;
  if (!a.env.empty()) out.push_back(fmt::format("[env: {}]", a.env));
  // A flag takes no value to type, so its default is not shown.
  if (a.default_value && a.kind != ValueKind::Flag) {
    out.push_back(fmt::format("[default: {}]", *a.default_value));
  }
  // The long layout prints the values as its own list and passes true here to avoid showing them
  // twice.
  if (a.kind == ValueKind::Enum && !long_values) {
    std::string list;
    for (const PossibleValue& pv : a.possible_values) {
      if (!list.empty()) list += ", ";
      list.append(pv.name);
    }
    out.push_back(fmt::format("[possible values: {}]", list));
  }
  return out;
}

// One line of a help section before layout. When `arg` is set, the help comes from the spec and
// `right` is ignored.
struct Row {
  std::string left;
  const ArgSpec* arg = nullptr;  // null for command rows and built-in flags
  std::string right;             // help of command rows and built-in flags
};

void append_indented_lines(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  // `<=` lets the piece after a final newline count as a line: "a\n" gives "a" and then an empty
  // line. Empty lines get the newline but no indent, so no trailing blanks appear.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty()) {
      out.append(indent);
      out.append(line);
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// One line per row: the left column padded to a shared width, then the help.
void render_rows_compact(std::string& out, const std::vector<Row>& rows) {
  // The width is shared by the rows of one call only, so the arguments and the options of a page
  // are aligned separately.
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, width_of(r.left));
  for (const Row& r : rows) {
    std::string help = r.arg ? r.arg->help : r.right;
    if (r.arg) {
      for (const std::string& d : decorations(*r.arg, false)) {
        if (!help.empty()) help += ' ';
        help += d;
      }
    }
    out += r.left;
    if (!help.empty()) {
      // The widest row gets two spaces and the others more: with a width of 10, a left column of 6
      // is followed by 6 spaces. The subtraction cannot wrap, as `width` is the maximum over the
      // same rows. Rows without help skip the padding.
      out.append(width - width_of(r.left) + 2, ' ');
      out += help;
    }
    out += '\n';
  }
}

// The long layout: the help on the lines below, possible values one per line.
void render_rows_long(std::string& out, const std::vector<Row>& rows) {
  constexpr std::string_view kIndent = "          ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i) out += '\n';
    out += r.left;
    out += '\n';
    std::string_view help = r.arg ? std::string_view(r.arg->help) : std::string_view(r.right);
    if (!help.empty()) append_indented_lines(out, help, kIndent);
    // Command rows and built-in flags have neither values nor decorations.
    if (!r.arg) continue;
    if (r.arg->kind == ValueKind::Enum) {
      if (!help.empty()) out += '\n';
      out += fmt::format("{}Possible values:\n", kIndent);
      // Values are aligned within their own argument. If the longest name has 12 characters,
      // "codex" is followed by a colon and 12 - 5 + 2 = 9 spaces.
      std::size_t w = 0;
      for (const PossibleValue& pv : r.arg->possible_values) w = std::max(w, width_of(pv.name));
      for (const PossibleValue& pv : r.arg->possible_values) {
        out += fmt::format("{}- {}", kIndent, pv.name);
        if (!pv.help.empty()) {
          out += ':';
          out.append(w - width_of(pv.name) + 2, ' ');
          out.append(pv.help);
        }
        out += '\n';
      }
    }
    std::vector<std::string> decos = decorations(*r.arg, true);
    if (!decos.empty()) {
      out += '\n';
      std::string line;
      for (const std::string& d : decos) {
        if (!line.empty()) line += ' ';
        line += d;
      }
      out += fmt::format("{}{}\n", kIndent, line);
    }
  }
}

}  // namespace

std::string render_usage(std::span<const CommandSpec* const> path, std::string_view bin_name) {
  const CommandSpec& cmd = *path.back();
  std::string out = fmt::format("Usage: {}", bin_name);
  // Starts at 1 because `bin_name` already stands for the root.
  for (std::size_t i = 1; i < path.size(); ++i) out += fmt::format(" {}", path[i]->name);

  std::vector<const ArgSpec*> args = visible_args(path);
  out += " [OPTIONS]";  // -h/--help and the global options are always there

  std::vector<std::string> grouped;
  // A required group becomes one choice, its members joined by "|". The ids are kept so that the
  // loop below does not print a member again as a required option of its own.
  for (const ArgGroupSpec& g : cmd.groups) {
    if (!g.required) continue;
    std::string alt;
    for (const std::string& id : g.members) {
      const ArgSpec* a = cmd.find_arg(id);
      if (!a) continue;
      if (!alt.empty()) alt += '|';
      alt += arg_display(*a);
      grouped.push_back(id);
    }
    out += fmt::format(" <{}>", alt);
  }
  for (const ArgSpec* a : args) {
    if (a->is_positional() || !a->required) continue;
    if (std::find(grouped.begin(), grouped.end(), a->id) != grouped.end()) continue;
    out += ' ' + arg_display(*a);
  }
  // Positionals come after the required options, wherever the grammar declares them.
  for (const ArgSpec* a : args) {
    if (!a->is_positional()) continue;
    out += a->required ? fmt::format(" <{}>", a->value_name) : fmt::format(" [{}]", a->value_name);
    if (a->multiple) out += "...";
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(std::span<const CommandSpec* const> path, std::string_view bin_name,
                        bool long_help) {
  const CommandSpec& cmd = *path.back();
  const bool is_root = path.size() == 1;
  const bool value_help = has_value_help(cmd);
  // Decides only the hint beside "--help". The long layout needs explained values, so a command
  // with just a long about keeps compact rows in its long help too.
  const bool long_differs = !cmd.long_about.empty() || value_help;
  const bool long_layout = long_help && value_help;

  std::string out;
  std::string_view about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) {
    out.append(about);
    out += "\n\n";
  }
  out += render_usage(path, bin_name);
  out += '\n';

  if (!cmd.subcommands.empty()) {
    std::vector<Row> rows;
    for (const CommandSpec& sub : cmd.subcommands) {
      if (!sub.hidden) rows.push_back(Row{fmt::format("  {}", sub.name), nullptr, sub.about});
    }
    // Added by hand after the declared subcommands, so it comes last.
    rows.push_back(Row{"  help", nullptr, std::string(kHelpSubcommandAbout)});
    out += "\nCommands:\n";
    render_rows_compact(out, rows);
  }

  std::vector<const ArgSpec*> args = visible_args(path);
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const ArgSpec* a : args) {
    if (a->is_positional()) {
      positionals.push_back(Row{positional_column(*a), a, {}});
    } else {
      options.push_back(Row{option_column(*a), a, {}});
    }
  }
  std::string help_text = "Print help";
  if (long_differs) {
    help_text += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  // The built-in flags are not taken from the grammar; they follow the declared options, global
  // ones included. This row also means that the options section is never empty.
  options.push_back(Row{"  -h, --help", nullptr, help_text});
  if (is_root && !cmd.version.empty()) {
    options.push_back(Row{"  -V, --version", nullptr, "Print version"});
  }

  auto render = long_layout ? render_rows_long : render_rows_compact;
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    render(out, positionals);
  }
  out += "\nOptions:\n";
  render(out, options);
  return out;
}

}  // namespace korvel::cli
