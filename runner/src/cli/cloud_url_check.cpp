#include "cli/cloud_url_check.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "platform/http/url.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

constexpr std::string_view kCloudUrlLogTarget = "korvel::cli::cloud_url";

// The host as the URL parser reads it (lower case), for messages; when the text
// does not parse, the naive reading up to the first ":" or "/".
std::string display_host(std::string_view lowered) {
  auto parsed = boost::urls::parse_uri(lowered);
  if (parsed && parsed->has_authority()) {
    std::string host(parsed->encoded_host_address());
    if (!host.empty()) return host;
  }
  std::string_view rest = lowered.substr(std::string_view("http://").size());
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

}  // namespace

Status validate_cloud_url(std::string_view url) {
  std::string lowered = util::ascii_lower(url);
  bool https = lowered.starts_with("https://");
  bool http = lowered.starts_with("http://");
  if (!https && !http)
    return Err(Error::format(
        "cloud URL must start with https:// (or http:// for localhost), got {}", url));
  if (http::require_secure_or_loopback(lowered).ok()) {
    if (http)
      util::log::warn(kCloudUrlLogTarget,
                      fmt::format("using cleartext http:// to {} — only suitable for development",
                                  display_host(lowered)));
    return {};
  }
  // The scheme was right, so what failed is the URL itself; cleartext refusals are left for the
  // last return.
  if (https) return Err(Error::format("cloud URL {} is not a valid URL", url));
  return Err(
      Error::format("refusing to enroll over cleartext http:// to non-localhost ({}); use https://",
                    display_host(lowered)));
}

}  // namespace korvel::cli
