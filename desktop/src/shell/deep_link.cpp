/*
 * Turns the link that ends a browser sign-in into the address the main window should open, and
 * picks such a link out of a launch's command line. A link is first escaped, then parsed and
 * checked, and its query is split into callback parameters; these are then encoded again into a
 * URL on the server or on the front end. The form decoder and encoder serve both ends of that
 * path. The functions keep no state between calls, and a link or parameter set that does not fit
 * gives an empty result instead of an error.
 */
#include "desktop/src/shell/deep_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "util/encoding.h"
#include "util/text.h"

namespace korvel::desktop {
namespace {

// "+" is a space, "%XX" a byte, a "%" without two hex digits stays; invalid
// UTF-8 is replaced.
std::string form_decode(std::string_view s) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // gives "a b+c". UTF-8 is checked last, once the escaped bytes of a character are back together.
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return util::decode_utf8_lossy(util::percent_decode(spaced));
}

}  // namespace

// Pairs are split before they are decoded, so an escaped "&" or "=" stays inside its value. Only
// the first "=" separates: "a=b=c&&d" gives a with "b=c" and d with an empty value, and the empty
// pair is skipped. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view s, std::string& out) {
    // The unsigned type keeps bytes above 127 from turning negative, which isalnum and the shift
    // below rely on. A two-byte character becomes two escapes, so "é" in UTF-8 gives "%C3%A9".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

std::optional<CallbackParams> recognise_deep_link(std::string_view text) {
  // The parsed view points into this string, so it must outlive every use of the result.
  const std::string escaped = util::browser_url_text(text);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::nullopt;
  if (util::ascii_lower(std::string(parsed->scheme())) != kDeepLinkScheme) return std::nullopt;
  // This scheme is not a web scheme: its host keeps the letter case it was written in.
  if (!parsed->has_authority() || parsed->encoded_host() != "auth") return std::nullopt;
  // The comparison is on the encoded text, so "/callback/" or a path with escaped letters does not
  // match.
  if (parsed->encoded_path() != "/callback") return std::nullopt;
  CallbackParams p;
  // A link without a query is still recognised; its empty parameters then give no target in
  // deep_link_target.
  if (!parsed->has_query()) return p;
  // When a name is repeated the last value wins, and unknown names are ignored.
  for (auto& [name, value] : parse_form(parsed->encoded_query())) {
    if (name == "code")
      p.code = value;
    else if (name == "state")
      p.state = value;
    else if (name == "error")
      p.error = value;
    else if (name == "error_description")
      p.error_description = value;
  }
  return p;
}

std::optional<std::string> deep_link_target(const CallbackParams& p, const AppConfig& config) {
  // An error takes precedence even if code and state came too. The test is for presence, so an
  // empty "error=" also leads to the sign-in page.
  if (p.error) {
    std::vector<std::pair<std::string, std::string>> q = {{"error", *p.error}};
    if (p.error_description) q.emplace_back("error_description", *p.error_description);
    return origin_text(config.app_origin) + "/sign-in?" + form_encode(q);
  }
  if (p.code && p.state)
    return origin_text(config.server_url) + "/api/auth/desktop-exchange/?" +
           form_encode({{"code", *p.code}, {"state", *p.state}});
  return std::nullopt;
}

std::string sign_in_refusal_text(unsigned status) {
  if (status >= 500)
    return "The server could not finish signing you in (HTTP " + std::to_string(status) +
           "). Please try again.";
  return "The server did not accept this sign-in link (HTTP " + std::to_string(status) +
         "); it may have been used already or have expired. Please sign in again.";
}

std::optional<std::string> link_from_arguments(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  // Browsers hand links over as they got them, raw spaces and all.
  std::string link = util::browser_url_text(args[1]);
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return std::nullopt;
  // Only the link's scheme is lowered here, so the configured schemes must already be in lower
  // case to match.
  std::string scheme = util::ascii_lower(std::string(parsed->scheme()));
  for (const std::string& s : schemes)
    if (s == scheme) return link;
  return std::nullopt;
}

std::vector<std::string> untaken_argument_lines(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  // A launch without arguments, or one whose link was taken, has nothing to report.
  if (args.size() < 2 || link_from_arguments(args, schemes)) return out;
  if (args.size() > 2) {
    for (std::size_t i = 1; i < args.size(); ++i)
      out.push_back(fmt::format("deep-link: ignoring argument {} of {} (a link comes alone): {}", i,
                                args.size() - 1, util::quoted(args[i])));
    return out;
  }
  // Escaped and parsed just as in link_from_arguments, so an argument that parses here can only
  // have been turned down for its scheme.
  if (!boost::urls::parse_uri(util::browser_url_text(args[1]))) {
    out.push_back("deep-link: ignoring unrecognized URL: " + util::quoted(args[1]));
  } else {
    out.push_back("deep-link: ignoring a URL of another scheme: " + util::quoted(args[1]));
  }
  return out;
}

}  // namespace korvel::desktop
