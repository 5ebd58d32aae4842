#include "state/chat_admissions.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"

namespace korvel::state {
namespace {

util::Uuid numbered(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

// What a daemon started on the folder finds: the admitted messages it knows,
// and those it reports lost (no session took them).
struct Found {
  bool known = false;
  bool lost = false;
};

Found next_start(const std::filesystem::path& dir, const util::Uuid& message) {
  ChatAdmissions next(dir);
  Found found;
  for (const OpenChatTurn& t : next.load()) found.lost |= t.message_id == message;
  found.known = next.admitted(message);
  return found;
}

// A message stays known to the next daemon until its session took it and the
// cloud answered the poll that carried its acknowledgement, in either order;
// until its session took it, the next daemon reports it lost.
TEST(ChatAdmissionsTest, AMessageIsKnownUntilTakenAndAcknowledgedAndLostUntilTaken) {
  const util::Uuid session = numbered(1);
  const util::Uuid message = numbered(2);
  using Step = std::function<void(ChatAdmissions&)>;
  const Step admit = [&](ChatAdmissions& a) { ASSERT_TRUE(a.admit(session, message).ok()); };
  const Step queue_ack = [&](ChatAdmissions& a) { a.acknowledged(message, "s-1"); };
  const Step ack_taken = [](ChatAdmissions& a) { a.acknowledgements_taken({"s-1"}); };
  const Step other_ack_taken = [](ChatAdmissions& a) { a.acknowledgements_taken({"s-9"}); };
  const Step taken = [&](ChatAdmissions& a) { a.taken(message); };
  const Step reported = [&](ChatAdmissions& a) { a.session_accounted(session); };
  const Step refused = [&](ChatAdmissions& a) { a.withdraw(message); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Found then;
  };
  const Case cases[] = {
      {"admitted, acknowledgement queued", {admit, queue_ack}, {true, true}},
      {"acknowledged, not yet taken", {admit, queue_ack, ack_taken}, {true, true}},
      {"taken, acknowledgement unanswered", {admit, queue_ack, taken}, {true, false}},
      {"taken, another acknowledgement answered",
       {admit, queue_ack, taken, other_ack_taken},
       {true, false}},
      {"taken, then acknowledged", {admit, queue_ack, taken, ack_taken}, {false, false}},
      {"acknowledged, then taken", {admit, queue_ack, ack_taken, taken}, {false, false}},
      {"its lost turn reported", {admit, queue_ack, reported}, {true, false}},
      {"refused after all", {admit, refused}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ChatAdmissions admissions(dir.path());
    (void)admissions.load();
    for (const Step& step : c.steps) step(admissions);
    const Found found = next_start(dir.path(), message);
    EXPECT_EQ(found.known, c.then.known);
    EXPECT_EQ(found.lost, c.then.lost);
  }
}

// Records whose acknowledgement no daemon saw answered (it was killed just
// after) are bounded: the oldest taken ones go, a message no session took
// never does.
TEST(ChatAdmissionsTest, TakenRecordsAreBoundedAndWaitingOnesKept) {
  testing::TempDir dir;
  ChatAdmissions admissions(dir.path());
  (void)admissions.load();
  ASSERT_TRUE(admissions.admit(numbered(1), numbered(1)).ok());  // waiting, the oldest
  const int taken = static_cast<int>(kAdmittedMessagesKept) + 10;
  for (int n = 2; n < 2 + taken; ++n) {
    ASSERT_TRUE(admissions.admit(numbered(1), numbered(n)).ok());
    admissions.taken(numbered(n));
  }
  ChatAdmissions next(dir.path());
  const std::vector<OpenChatTurn> lost = next.load();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].message_id, numbered(1));
  auto records =
      nlohmann::json::parse(testing::read_file(chat_admissions_path(dir.path())), nullptr, false);
  EXPECT_EQ(records.size(), kAdmittedMessagesKept);
  EXPECT_TRUE(next.admitted(numbered(1 + taken)));  // the newest
  EXPECT_FALSE(next.admitted(numbered(2)));         // the oldest taken
}

}  // namespace
}  // namespace korvel::state
