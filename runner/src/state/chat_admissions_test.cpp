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

// A message stays known to the next daemon (an offer of it again is not run
// again) whatever became of it here, unless it was refused; until its session
// took it or its lost turn was reported, the next daemon reports it lost.
TEST(ChatAdmissionsTest, AMessageIsKnownOnceAdmittedAndLostUntilTaken) {
  const util::Uuid session = numbered(1);
  const util::Uuid message = numbered(2);
  using Step = std::function<void(ChatAdmissions&)>;
  const Step admit = [&](ChatAdmissions& a) { ASSERT_TRUE(a.admit(session, message).ok()); };
  const Step taken = [&](ChatAdmissions& a) { a.taken(message); };
  const Step other_taken = [&](ChatAdmissions& a) { a.taken(numbered(3)); };
  const Step reported = [&](ChatAdmissions& a) { a.session_accounted(session); };
  const Step other_reported = [&](ChatAdmissions& a) { a.session_accounted(numbered(4)); };
  const Step refused = [&](ChatAdmissions& a) { a.withdraw(message); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Found then;
  };
  const Case cases[] = {
      {"admitted", {admit}, {true, true}},
      {"another message taken", {admit, other_taken}, {true, true}},
      {"another session's lost turn reported", {admit, other_reported}, {true, true}},
      {"taken by its session", {admit, taken}, {true, false}},
      {"its lost turn reported", {admit, reported}, {true, false}},
      {"reported, then taken", {admit, reported, taken}, {true, false}},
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

// Taken records are bounded: the oldest go, a message no session took never
// does.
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
