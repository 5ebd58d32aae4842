#include "state/open_chat_turns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "state/chat_admissions.h"
#include "testing/support/temp_dir.h"

namespace korvel::state {
namespace {

util::Uuid chat_id(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

// What a start finds of the messages a killed daemon admitted, for each
// pair of writes a kill can fall between: every admitted message whose
// turn's ending the cloud never had is found once, with what its agent left
// running when that was noted, and a session's messages make one report.
TEST(LostChatMessagesTest, EveryAdmittedMessageWithoutItsEndingIsFoundOnce) {
  const util::Uuid session = chat_id(1);
  const util::Uuid other_session = chat_id(2);
  const util::Uuid m1 = chat_id(11);
  const util::Uuid m2 = chat_id(12);
  struct Step {
    enum Kind { Admit, Record, Leftovers, Take, Forget } kind;
    util::Uuid session;
    util::Uuid message;
  };
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<util::Uuid> lost;  // in the order found
    bool with_leftovers;           // the first found carries the agent's session
    std::size_t sessions;          // reports owed
  };
  const Case cases[] = {
      {"admitted, no turn yet", {{S::Admit, session, m1}}, {m1}, false, 1},
      {"turn recorded, not yet marked taken",
       {{S::Admit, session, m1}, {S::Record, session, m1}},
       {m1},
       false,
       1},
      {"turn recorded and taken", {{S::Admit, session, m1}, {S::Record, session, m1}, {S::Take, session, m1}}, {m1}, false, 1},
      {"the agent's leftovers noted, not yet taken",
       {{S::Admit, session, m1}, {S::Record, session, m1}, {S::Leftovers, session, m1}},
       {m1},
       true,
       1},
      {"mid-turn, leftovers noted",
       {{S::Admit, session, m1},
        {S::Record, session, m1},
        {S::Take, session, m1},
        {S::Leftovers, session, m1}},
       {m1},
       true,
       1},
      {"answered: the cloud had the ending",
       {{S::Admit, session, m1}, {S::Record, session, m1}, {S::Take, session, m1}, {S::Forget, session, m1}},
       {},
       false,
       0},
      {"a second message waits behind a turn",
       {{S::Admit, session, m1}, {S::Record, session, m1}, {S::Take, session, m1}, {S::Admit, session, m2}},
       {m1, m2},
       false,
       1},
      {"two sessions",
       {{S::Admit, session, m1}, {S::Admit, other_session, m2}, {S::Record, other_session, m2}},
       {m2, m1},
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      ChatAdmissions admissions(dir.path());
      (void)admissions.load();
      for (const Step& step : c.steps) {
        switch (step.kind) {
          case S::Admit:
            ASSERT_TRUE(admissions.admit(step.session, step.message).ok());
            break;
          case S::Record:
            ASSERT_TRUE(record_open_chat_turn(dir.path(), {step.session, step.message}).ok());
            break;
          case S::Leftovers:
            ASSERT_TRUE(record_open_chat_turn(dir.path(), {step.session, step.message, "agent-1",
                                                           "/work/chat", "tag"})
                            .ok());
            break;
          case S::Take:
            admissions.taken(step.message);
            break;
          case S::Forget:
            forget_open_chat_turn(dir.path(), step.session, step.message);
            break;
        }
      }
    }
    ChatAdmissions next(dir.path());
    const std::vector<OpenChatTurn> found = lost_chat_messages(dir.path(), &next);
    std::vector<util::Uuid> messages;
    for (const OpenChatTurn& t : found) messages.push_back(t.message_id);
    EXPECT_EQ(messages, c.lost);
    if (!found.empty()) {
      EXPECT_EQ(found.front().agent_session, c.with_leftovers ? "agent-1" : "");
      if (c.with_leftovers) {
        EXPECT_EQ(found.front().agent_cwd, "/work/chat");
      }
    }
    LostChatTurns lost(found);
    std::size_t owed = 0;
    while (std::optional<OpenChatTurn> turn = lost.start_next_report()) {
      ++owed;
      // A session's report stands for its open turn, not a message behind it.
      EXPECT_TRUE(std::find(c.lost.begin(), c.lost.end(), turn->message_id) != c.lost.end());
    }
    EXPECT_EQ(owed, c.sessions);
  }
}

// A failure names no message, and the session's posts go out behind it: when
// its post has gone, only the turn recorded before it was made is forgotten;
// the session's next turn, recorded meanwhile, stays for the next start.
TEST(LostChatMessagesTest, ADeliveredFailureForgetsOnlyTheTurnItWasMadeFor) {
  const util::Uuid session = chat_id(1);
  const util::Uuid m1 = chat_id(11);
  const util::Uuid m2 = chat_id(12);
  for (const bool next_turn_recorded : {false, true}) {
    SCOPED_TRACE(next_turn_recorded ? "the next turn recorded before the failure went out"
                                    : "no turn after it");
    testing::TempDir dir;
    ASSERT_TRUE(record_open_chat_turn(dir.path(), {session, m1}).ok());
    const util::Timestamp failed_at = util::system_clock().now();
    if (next_turn_recorded) {
      ASSERT_TRUE(record_open_chat_turn(dir.path(), {session, m2}).ok());
    }
    forget_open_chat_turn_recorded_by(dir.path(), session, failed_at);
    const std::vector<OpenChatTurn> left = load_open_chat_turns(dir.path());
    if (next_turn_recorded) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].message_id, m2);
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
}

// One report per session, made once: a session whose report is under way is
// not handed to a second reporter, and whoever waits for it hears when it
// was made.
TEST(LostChatMessagesTest, ASessionsReportIsMadeOnceAndAwaited) {
  const util::Uuid session = chat_id(1);
  const util::Uuid message = chat_id(11);
  LostChatTurns lost({{session, message}, {session, chat_id(12)}});
  EXPECT_FALSE(lost.empty());
  std::optional<async::Event> reported = lost.report_of(session);
  ASSERT_TRUE(reported.has_value());
  std::optional<OpenChatTurn> first = lost.start_report(session);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message_id, message);
  EXPECT_FALSE(lost.start_report(session).has_value());
  EXPECT_FALSE(lost.start_next_report().has_value());
  EXPECT_FALSE(reported->is_set());
  lost.reported(session);
  EXPECT_TRUE(reported->is_set());
  EXPECT_TRUE(lost.empty());
  EXPECT_FALSE(lost.report_of(session).has_value());
  EXPECT_FALSE(lost.report_of(chat_id(9)).has_value());
}

}  // namespace
}  // namespace korvel::state
