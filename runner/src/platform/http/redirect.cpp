/*
 * Works out the request that follows a redirect answer, then strips from it what must not travel
 * on. plan_redirect resolves the location against the current URL, tests the target and settles
 * method, body and origin in a RedirectPlan. It changes nothing of the caller's, so a refusal
 * leaves the request as it was. apply_redirect then edits headers and body in place, going by the
 * plan's two flags alone.
 */
#include "platform/http/redirect.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/http/response.h"
#include "platform/http/url.h"
#include "util/text.h"

namespace korvel::platform::http {
namespace urls = boost::urls;

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential_header(std::string_view name) {
  return util::ascii_iequals(name, "authorization") || util::ascii_iequals(name, "x-api-key") ||
         util::ascii_iequals(name, "cookie");
}

Result<RedirectPlan> plan_redirect(std::string_view current_url, std::string_view method,
                                   std::uint16_t status, std::string_view location,
                                   bool with_body) {
  // Runs before the parser, and its message leaves the location out, so raw control bytes do not
  // reach an error text. A space (0x20) passes here: "/a b" is refused by the parser below.
  for (unsigned char c : location) {
    if (c < 0x20 || c > 0x7E) return Err(Error("redirect location is not a valid URL"));
  }
  auto ref = urls::parse_uri_reference(location);
  if (!ref) {
    return Err(Error::format("redirect location \"{}\" is not a valid URL: {}",
                             redacted_url(location), ref.error().message()));
  }
  // The absolute-URI grammar has no fragment, so current_url must come without one.
  auto base = urls::parse_absolute_uri(current_url);
  if (!base) {
    return Err(
        Error::format("cannot resolve a redirect against \"{}\"", redacted_url(current_url)));
  }
  urls::url target(*base);
  if (auto r = target.resolve(*ref); !r) {
    return Err(Error::format("cannot resolve redirect location \"{}\": {}", redacted_url(location),
                             r.error().message()));
  }
  // A fragment is not sent to a server, and a plan.url that kept one would fail parse_absolute_uri
  // when it becomes the next hop's current_url.
  target.remove_fragment();
  if (target.scheme_id() != urls::scheme::http && target.scheme_id() != urls::scheme::https) {
    return Err(
        Error::format("redirect to a non-http URL \"{}\" refused", redacted_url(target.buffer())));
  }
  if (target.encoded_host().empty()) {
    return Err(Error::format("redirect location \"{}\" has no host", redacted_url(location)));
  }

  RedirectPlan plan;
  plan.url = std::string(target.buffer());
  if (auto authority = url_authority(plan.url); !authority) {
    return Err(Error::format("redirect refused: {}", authority.error().message()));
  }
  // Each hop is judged against the one before it, which carries the rule along a whole chain: once
  // a URL passes, so must its successors.
  if (require_secure_or_loopback(current_url).ok()) {
    if (auto secure = require_secure_or_loopback(plan.url); !secure.ok()) {
      return Err(Error::format("redirect to {} refused: {}", redacted_url(plan.url),
                               secure.error().message()));
    }
  }
  plan.method = std::string(method);
  // A GET answered with 303 enters this branch too, gets past the refusal and goes on without a
  // body. A PUT answered with 302 skips the branch and keeps method and body.
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    // A browser turns the write into a read of the target; the caller would
    // take the read's reply for its write's and report success for a change
    // that never happened. Only 307 and 308 carry a write on.
    if (method != "GET") {
      return Err(Error::format("the cloud redirected {} {} to GET {}; not followed", method,
                               redacted_url(current_url), redacted_url(plan.url)));
    }
    plan.drop_body = true;
    plan.method = "GET";
  }
  plan.cross_origin = !same_origin(current_url, plan.url);
  // Needs drop_body settled above: a body that is dropped anyway is no reason to refuse another
  // origin.
  if (plan.cross_origin && with_body && !plan.drop_body) {
    return Err(Error::format("redirect of a {} with a body from {} to another origin ({}) refused",
                             plan.method, redacted_url(current_url), redacted_url(plan.url)));
  }
  return plan;
}

void apply_redirect(const RedirectPlan& plan, std::vector<Header>& headers,
                    std::optional<std::string>& body) {
  auto drop = [&](auto&& pred) {
    headers.erase(std::remove_if(headers.begin(), headers.end(), pred), headers.end());
  };
  // The two headers describe the body, so they go with it; a Content-Length left behind would
  // announce bytes that are not sent.
  if (plan.drop_body) {
    body.reset();
    drop([](const Header& h) {
      return util::ascii_iequals(h.name, "content-type") ||
             util::ascii_iequals(h.name, "content-length");
    });
  }
  if (plan.cross_origin) {
    drop([](const Header& h) { return is_credential_header(h.name); });
  }
}

}  // namespace korvel::platform::http
