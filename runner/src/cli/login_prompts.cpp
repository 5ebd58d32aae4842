/*
 * Holds the questions and notices of the login, all going through a Console so that the streams
 * can be replaced. Text is written first and flushed, then one line is read with
 * read_console_line, trimmed and checked. Nothing is asked twice: an unusable answer ends the step
 * with an error for the caller. Strings from the device-code reply and the workspace rows pass
 * through terminal_safe before they are printed.
 */
#include "cli/login_prompts.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/auth_args.h"
#include "cli/handler_support.h"
#include "cli/terminal_text.h"
#include "config/config_file.h"
#include "platform/terminal.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

// The address of the service the maker hosts, offered at the prompt.
constexpr std::string_view kHostedCloudUrl = "https://cloud.korvel.example";

// An unsigned decimal number, one leading "+" allowed.
Result<std::uint64_t> parse_selection(std::string_view text) {
  if (text.empty()) return Err(Error("cannot parse integer from empty string"));
  // std::from_chars accepts no plus sign, so one is removed here. `++2` still fails, because the
  // second sign is left for from_chars.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return Err(Error("invalid digit found in string"));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow is tested before the general check, which would otherwise report it as an invalid
  // digit.
  if (ec == std::errc::result_out_of_range)
    return Err(Error("number too large to fit in target type"));
  // from_chars stops at the first character that is no digit, so `12abc` yields 12 without an
  // error; comparing end with the end of the text is what rejects it.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Err(Error("invalid digit found in string"));
  return value;
}

}  // namespace

Console process_console() {
  return Console{stdin, stdout, platform::is_terminal(platform::kStdinFd)};
}

Result<std::optional<std::string>> read_console_line(std::FILE* in) {
  std::string line;
  // Cleared so that a stale errno is not reported as the cause of a failed read; if the read sets
  // none, EIO stands in.
  errno = 0;
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(static_cast<char>(c));
  }
  // Checked before the collected text is looked at, so a line cut short by a read error is
  // reported as an error and not returned as an answer.
  if (std::ferror(in)) return Err(Error(std::strerror(errno ? errno : EIO)));
  // An empty line returned earlier as an empty string; no value here means that the input ended
  // before any character. A last line without a line break still counts as a line.
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

Result<std::string> resolve_login_cloud_url(const std::optional<std::string>& url,
                                            const std::optional<config::Config>& config,
                                            const Console& console) {
  if (url) return strip_trailing_slashes(*url);
  if (config && !config->daemon.cloud_url.empty())
    return strip_trailing_slashes(config->daemon.cloud_url);
  // Decided before anything is printed or read, so a script gets an error and its piped input is
  // left alone.
  if (!console.in_is_terminal)
    return Err(Error::format("no cloud URL configured — pass --url {}", kExampleCloudUrl));
  write_out(fmt::format("\nEnter your Korvel cloud URL.\n(For Quillon-hosted Korvel this is {};\n"
                        " for a self-hosted instance use your own URL.)\n\nCloud URL: ",
                        kHostedCloudUrl),
            console.out);
  auto line = read_console_line(console.in);
  if (!line.ok()) return Err(std::move(line).error().context("reading cloud URL from stdin"));
  // End of input and a blank line both become an empty answer here. The temporary string lives
  // until the end of the statement, so trim's view stays valid.
  std::string answer = strip_trailing_slashes(util::trim(line->value_or("")));
  if (answer.empty())
    return Err(Error("no cloud URL entered — re-run `korvel auth login --url <URL>`"));
  return answer;
}

// The minutes are whole and rounded down: 600 seconds give 10, and anything under 60 gives 0.
void print_device_code_instructions(const DeviceCodeStart& start, std::FILE* out) {
  write_out(
      fmt::format("\nFirst, copy your one-time code:\n\n    {}\n\nThen open this URL in your "
                  "browser and approve the login:\n\n    {}\n\n(Code expires in {} minutes.)\n\n"
                  "Waiting for browser approval...",
                  terminal_safe(start.user_code), terminal_safe(start.verification_uri),
                  start.expires_in / 60),
      out);
}

Result<cloud::WorkspaceRow> pick_workspace(const std::vector<cloud::WorkspaceRow>& rows,
                                           const Console& console) {
  std::string text =
      "\nYour account belongs to multiple workspaces.\nPick the one this host should be bound "
      "to:\n\n";
  for (std::size_t i = 0; i < rows.size(); ++i)
    text += fmt::format("  {}) {:<20} {}\n", i + 1, terminal_safe(rows[i].slug),
                        terminal_safe(rows[i].name));
  text += fmt::format("Pick a workspace [1-{}]: ", rows.size());
  write_out(text, console.out);
  auto line = read_console_line(console.in);
  if (!line.ok()) return Err(std::move(line).error().context("expected a number"));
  const std::string raw = line->value_or("");  // trim's view must not outlive it
  std::string_view answer = util::trim(raw);
  auto number = parse_selection(answer);
  if (!number.ok()) return Err(std::move(number).error().context("expected a number"));
  // Zero must be refused before the subtraction below, where it would wrap to a huge index. With
  // no rows, every number is out of range.
  if (*number == 0 || *number > rows.size())
    return Err(Error::format("selection {} out of range", *number));
  return rows[*number - 1];
}

}  // namespace korvel::cli
