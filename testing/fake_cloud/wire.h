// The fake cloud's own view of one HTTP exchange: the request as its handlers read it
// and the reply they produce. Kept apart from the HTTP library so handlers stay plain.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing::fake {

struct Request {
  std::string method;
  std::string raw_path;   // as sent, percent-encoding kept
  std::string raw_query;  // text after "?", empty when none
  // Path segments below "/api/v1/", each percent-decoded on its own; a trailing "/"
  // leaves an empty last segment.
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;  // decoded pairs; the last of a repeated key wins
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // The bearer token of "Authorization: Bearer <token>", when the header has that form.
  std::optional<std::string> bearer() const;
  // The body parsed as JSON; discarded when it is not JSON.
  nlohmann::json json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  // The body as JSON text; a string holding kLoneSurrogate has it written as
  // the escape "\ud83d" alone.
  static Reply json(int status, const nlohmann::json& body);
  // {"error": code} plus "detail" when given.
  static Reply error(int status, std::string_view code, std::string_view detail = {});
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply no_content();
};

}  // namespace korvel::testing::fake
