/*
 * Registers open_in_browser, whose handler reads the url argument, rewrites it as a browser would
 * read it, checks it and hands it to the opener. The first step that fails ends the call with its
 * error; success replies with JSON null.
 */
#include "desktop/src/commands/shell_commands.h"

#include <boost/url/parse.hpp>

#include "desktop/src/commands/args.h"
#include "platform/process/url_opener.h"
#include "util/encoding.h"
#include "util/text.h"

namespace korvel::desktop {
namespace {

// Whether the text starts with a scheme ("letter *( letter / digit / + - . ) :").
bool has_scheme(std::string_view text) {
  // The cast matters: isalpha is undefined for negative char values, which non-ASCII bytes can be.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  // No colon was found, as in "example.com".
  return false;
}

}  // namespace

Status check_browser_url(const std::string& url) {
  if (!has_scheme(url)) return Err(Error("invalid URL: relative URL without a base"));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(Error("invalid URL: " + parsed.error().message()));
  // Lower case serves the comparison alone; the URL itself is passed on as written.
  std::string scheme = util::ascii_lower(std::string(parsed->scheme()));
  // Tested before the host, so "mailto:" URLs, which have no authority, are reported by scheme.
  if (scheme != "http" && scheme != "https") return Err(Error("scheme not allowed: " + scheme));
  if (!parsed->has_authority() || parsed->host().empty())
    return Err(Error("invalid URL: empty host"));
  return {};
}

Status open_with_xdg_open(const std::string& url, const async::executor& executor) {
  Status started = platform::start_url_opener(url, executor);
  if (!started.ok()) return Err(Error(std::move(started).error().full()));
  return {};
}

void register_shell_commands(CommandTable& table, LinkOpener opener) {
  table.add_task("open_in_browser", [opener](CommandCall call) -> async::awaitable<CommandResult> {
    Args args(call);
    std::string url;
    args.required("url", url);
    if (auto failed = args.failure()) co_return *failed;
    // As a browser would take it, raw spaces and all.
    url = util::browser_url_text(url);
    if (Status ok = check_browser_url(url); !ok.ok()) co_return ok.error();
    auto executor = co_await boost::asio::this_coro::executor;
    if (Status ok = opener(url, executor); !ok.ok()) co_return ok.error();
    co_return nlohmann::json();
  });
}

}  // namespace korvel::desktop
