// Which endpoint a request names, and the values its path carries.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_cloud/fault.h"

namespace korvel::testing::fake {

struct Route {
  Endpoint endpoint = Endpoint::Unknown;
  // The variable segments in path order: ids, session ids, action words.
  std::vector<std::string> params;
};

// Percent-decoded segments of a raw path below `prefix` (which ends in "/"); a
// trailing "/" leaves an empty last segment. None when the path is not below it.
std::optional<std::vector<std::string>> path_segments(std::string_view raw_path,
                                                      std::string_view prefix);

// Splits a raw path below "/api/v1/" into percent-decoded segments. Nothing when the
// path lies elsewhere or carries a broken escape.
std::optional<std::vector<std::string>> api_segments(std::string_view raw_path);

// Decodes "%XX" escapes (and nothing else: "+" stays "+"). Nothing on a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// Decoded key/value pairs of a query text ("a=1&b=x%20y"); "+" is read as a blank there.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);

Route match_route(std::string_view method, const std::vector<std::string>& segments);

// The web client's endpoints by their raw path (Endpoint::Web, the params naming the
// endpoint first, then the path's values), or nothing when the path is not one.
std::optional<Route> match_web_route(std::string_view method, std::string_view raw_path);

// Whether `segments` fit `pattern`, segment by segment: a literal, "{}" for any
// non-empty value (collected into `params`), or "" for the empty segment a trailing
// slash leaves.
bool match_segments(const std::vector<std::string>& segments,
                    std::initializer_list<std::string_view> pattern,
                    std::vector<std::string>& params);

}  // namespace korvel::testing::fake
