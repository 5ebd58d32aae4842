/*
 * Checks both text functions against one table, so that a code's bare phrase and its full line are
 * tested side by side.
 */
#include "platform/http/reason_phrase.h"

#include <gtest/gtest.h>

namespace korvel::platform::http {
namespace reason_phrase_test {

TEST(ReasonPhrase, KnownAndUnknownCodes) {
  struct Case {
    std::uint16_t status;
    // Empty marks a code without a registered phrase: 306 lies between known codes, 599 and 0 at
    // the edges, and the full line must still name the number.
    std::string_view phrase;
    std::string_view line;
  } cases[] = {
      {200, "OK", "200 OK"},
      {204, "No Content", "204 No Content"},
      {304, "Not Modified", "304 Not Modified"},
      {404, "Not Found", "404 Not Found"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {599, "", "599 <unknown status code>"},
      {306, "", "306 <unknown status code>"},
      {0, "", "0 <unknown status code>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(status_line_text(c.status), c.line) << c.status;
  }
}

}  // namespace reason_phrase_test
}  // namespace korvel::platform::http
