/*
 * Checks status-line parsing alone, then feeds whole heads line by line to a fresh parser per
 * test, since a completed one ignores further lines.
 */
#include "platform/http/head_parser.h"

#include <gtest/gtest.h>

namespace korvel::platform::http {
namespace head_parser_test {

TEST(HeadParser, StatusLines) {
  // "20 OK" fails because its third character is no digit, "2000" because a fourth digit follows
  // the code.
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},     {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/2 204 \r\n", 204},         {"HTTP/2 302", 302},
      {"HTTP/1.1 20 OK", std::nullopt}, {"HTTP/1.1 2000", std::nullopt},
      {"Location: /x", std::nullopt},   {"HTTP/1.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
}

TEST(HeadParser, FieldsInOrderWithRepeatsAndFolding) {
  HeadParser p;
  for (std::string_view line :
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  text/plain \r\n", "Set-Cookie: a=1\r\n",
        "X-Long: one\r\n", "\t two\r\n", "set-cookie: b=2\r\n", "Empty:\r\n", "garbage line\r\n"}) {
    // The line without a colon yields More too: it is dropped and the block goes on.
    EXPECT_EQ(p.feed(line), HeadParser::Step::More) << line;
  }
  EXPECT_EQ(p.feed("\r\n"), HeadParser::Step::Complete);
  EXPECT_EQ(p.status(), 200);
  // The tab-led line joins the value before it with one space, giving "one two"; repeated names
  // stay separate entries.
  std::vector<Header> want = {{"content-type", "text/plain"},
                              {"set-cookie", "a=1"},
                              {"x-long", "one two"},
                              {"set-cookie", "b=2"},
                              {"empty", ""}};
  EXPECT_EQ(p.headers(), want);
  // Trailers after the head are not part of it.
  EXPECT_EQ(p.feed("X-Trailer: 1\r\n"), HeadParser::Step::Ignored);
  EXPECT_EQ(p.headers().size(), want.size());
}

TEST(HeadParser, InterimResponsesAreSkipped) {
  HeadParser p;
  for (std::string_view line :
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
        "\r\n", "HTTP/1.1 201 Created\r\n", "Location: /x\r\n"}) {
    // The blank lines after 100 and 103 also yield More, as they end only an interim block; Link
    // is discarded there.
    EXPECT_EQ(p.feed(line), HeadParser::Step::More) << line;
  }
  EXPECT_EQ(p.feed("\r\n"), HeadParser::Step::Complete);
  EXPECT_EQ(p.status(), 201);
  EXPECT_EQ(p.headers(), (std::vector<Header>{{"location", "/x"}}));
}

}  // namespace head_parser_test
}  // namespace korvel::platform::http
