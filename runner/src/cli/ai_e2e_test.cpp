// `korvel ai` run as a program against the fake cloud's assistant.
#include <gtest/gtest.h>

#include "cli/ai_command.h"
#include "cli/e2e_test_util.h"

namespace korvel::cli::e2e {
namespace ai_e2e_t {

using Json = nlohmann::json;

// Fixture for the runs against the fake cloud: each test starts with one workspace, a configured
// assistant and a signed-in host. What the assistant then does is set by script().
class AiE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/assistant/config", {{"configured", true}});
    sign_in();
  }
  // Sets the messages the assistant's turn produces and how many reads find it still busy. One
  // script serves several runs: tests below call korvel twice after a single script() and expect
  // the same messages both times.
  void script(Json messages, int busy_reads = 0) {
    cloud.control("POST", "/__fake/assistant/script",
                  {{"messages", std::move(messages)}, {"busy_reads", busy_reads}});
  }
};

TEST_F(AiE2E, ShowsProgressOnceAndPrintsTheReplies) {
  // Two busy reads mean the tool call can be seen on more than one poll, while its progress line
  // must come out once.
  script(Json::array({{{"role", "tool_call"}, {"content", "search(x)"}},
                      {{"role", "assistant"}, {"content", " first "}},
                      {{"role", "assistant"}, {"content", "second"}}}),
         2);
  auto run = korvel({"ai", "how", "are", "things"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Replies are trimmed and joined by a blank line, so " first " and "second" become
  // "first\n\nsecond". They go to stdout alone; progress goes to stderr, which keeps piped output
  // free of it.
  EXPECT_EQ(run.out, "first\n\nsecond\n");
  EXPECT_EQ(run.err, "Assistant is working\u2026\n  \u00b7 search(x)\n");
  Json posts = cloud.control("GET", "/__fake/requests?endpoint=rest");
  // Without this flag the loop would pass when no message was posted at all.
  bool sent = false;
  for (const auto& r : posts) {
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/messages/")) {
      // The body is compared as text, so the arguments must be joined by single spaces and no
      // second member may be sent.
      EXPECT_EQ(r["body"], "{\"content\":\"how are things\"}");
      sent = true;
    }
  }
  EXPECT_TRUE(sent);
}

// A reply that would retitle the window and clear the screen reaches the
// terminal as text; --json carries it unchanged.
TEST_F(AiE2E, RepliesCannotDriveTheTerminal) {
  // Holds ESC, BEL, CR and the control character U+009B in its two UTF-8 bytes, beside a tab and a
  // line break that may pass. The literal is split because a hex escape swallows the hex digits
  // after it: "\x07done" would take in the d.
  const std::string raw =
      "\x1b]0;owned\x07"
      "done\x1b[2J\r\xc2\x9b"
      "31m\ttab\nline";
  script(Json::array({{{"role", "tool_call"}, {"content", "ls\x1b[H"}},
                      {{"role", "assistant"}, {"content", raw}}}));
  auto human = korvel({"ai", "go"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "\\u{1b}]0;owned\\u{7}done\\u{1b}[2J\\u{d}\\u{9b}31m\ttab\nline\n");
  EXPECT_EQ(human.err, "Assistant is working\u2026\n  \u00b7 ls\\u{1b}[H\n");
  auto json = korvel({"ai", "--json", "go"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["messages"].back()["content"], raw);
}

TEST_F(AiE2E, FindsAReplyPastTheFirstTwoHundredMessages) {
  Json messages = Json::array();
  // 250 empty tool results push the reply to place 251, behind what a single read of 200 messages
  // would return.
  for (int i = 0; i < 250; ++i) messages.push_back({{"role", "tool_result"}, {"content", ""}});
  messages.push_back({{"role", "assistant"}, {"content", "late reply"}});
  script(messages);
  auto run = korvel({"ai", "--json", "go"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json doc = Json::parse(run.out);
  // 251 is the 250 tool results plus the reply, so no message is lost or doubled where two reads
  // meet.
  EXPECT_EQ(doc["messages"].size(), 251u);
  EXPECT_EQ(doc["messages"].back()["content"], "late reply");
  EXPECT_TRUE(doc["thread_id"].is_string());
  auto human = korvel({"ai", "go"});
  EXPECT_EQ(human.out, "late reply\n");
}

TEST_F(AiE2E, FailedTurnsAndRefusals) {
  // A message with the role error fails the turn: status 1, nothing on stdout, and the text
  // indented under a heading on stderr.
  script(Json::array({{{"role", "error"}, {"content", "model exploded"}}}));
  auto failed = korvel({"ai", "x"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("\nThe assistant could not complete the request:\n  model "
                            "exploded\n"),
            std::string::npos)
      << failed.err;
  auto failed_json = korvel({"ai", "--json", "x"});
  EXPECT_EQ(failed_json.status, 1);
  // With --json a failed turn still prints its document on stdout; only the status tells a script
  // of the failure.
  EXPECT_EQ(Json::parse(failed_json.out)["messages"][0]["role"], "error");

  // A turn that ends with no messages counts as failed too.
  script(Json::array());
  auto silent = korvel({"ai", "x"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("The assistant finished without a reply.\n"), std::string::npos);

  // A refused post gives status 2, unlike the 1 of a failed turn. The whole of stderr is compared,
  // so no progress line may come before the refusal.
  cloud.control("POST", "/__fake/assistant/refusals", {{"code", "thread_full"}});
  auto full = korvel({"ai", "x"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "{\"error\":\"this assistant thread is full; start a new one and retry\"}\n");

  // The 100 busy reads keep the turn unfinished, so a timeout of 0 seconds runs out before the
  // reply can be seen.
  script(Json::array({{{"role", "assistant"}, {"content", "never seen"}}}), 100);
  auto timed_out = korvel({"ai", "--timeout", "0", "x"});
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_NE(timed_out.err.find("{\"error\":\"timed out after 0s waiting for the assistant; the "
                               "turn may still be running — check Korvel to see the result\"}\n"),
            std::string::npos)
      << timed_out.err;
}

TEST(AiRender, RefusalCodesAndProgressLines) {
  struct Case {
    std::optional<std::string> detail;
    std::string message;
    int status;
  };
  // Two known codes are reworded; an unknown code, text that is not JSON and a missing detail
  // leave "HTTP 409" as it was.
  const Case cases[] = {
      {R"({"error":"turn_active"})",
       "the assistant is already handling another turn on this thread — try again shortly", 2},
      {R"({"error":"message_too_long"})", "the AI command is too long; shorten it and retry", 2},
      {R"({"error":"other"})", "HTTP 409", 2},
      {"not json", "HTTP 409", 2},
      {std::nullopt, "HTTP 409", 2},
  };
  for (const auto& c : cases) {
    cloud::ApiError in{"HTTP 409", c.detail, cloud::ApiErrorKind::InvalidRequest};
    auto out = ai_error_message(in);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.exit_status(), c.status);
    // A reworded error drops its detail.
    if (out.message != "HTTP 409") { EXPECT_FALSE(out.detail); }
  }
  // The set carries over between the calls: the first call records seq 3, so the second returns an
  // empty line for the same message.
  std::set<std::optional<std::int64_t>> seen;
  Json call{{"seq", 3}, {"role", "tool_call"}, {"content", " ls "}};
  EXPECT_EQ(assistant_progress_line(call, seen), "  \u00b7 ls\n");
  EXPECT_EQ(assistant_progress_line(call, seen), "");
  EXPECT_EQ(assistant_progress_line({{"seq", 4}, {"role", "error"}, {"content", "bad"}}, seen),
            "  \u2717 bad\n");
  // Replies give no progress line, since they are printed at the end.
  EXPECT_EQ(assistant_progress_line({{"seq", 5}, {"role", "assistant"}, {"content", "x"}}, seen),
            "");
}

}  // namespace ai_e2e_t
}  // namespace korvel::cli::e2e
