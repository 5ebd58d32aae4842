#include "state/entries_in_hand.h"

#include <gtest/gtest.h>

#include <optional>

#include "util/async/test_helpers.h"

namespace korvel::state {
namespace {

using async::test::run;
using namespace std::chrono_literals;

// What the daemon's stop relies on: its wait ends once the last entry taken
// before the door closed is let go, not before, and no entry is taken after.
TEST(EntriesInHandTest, TheStopsWaitEndsWithTheLastEntryTakenBeforeTheDoorClosed) {
  async::Runtime rt(2);
  EntriesInHand in_hand;
  EXPECT_TRUE(run(rt, async::with_timeout(in_hand.wait_none(), 10s)));

  std::optional<EntriesInHand::Hold> first = in_hand.take();
  std::optional<EntriesInHand::Hold> second = in_hand.take();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  in_hand.close();
  EXPECT_FALSE(in_hand.take().has_value());

  async::TaskHandle<void> waiting = rt.spawn(in_hand.wait_none());
  run(rt, async::test::settle());
  EXPECT_FALSE(waiting.is_finished());
  first.reset();
  run(rt, async::test::settle());
  EXPECT_FALSE(waiting.is_finished());
  second.reset();
  EXPECT_TRUE(run(rt, async::with_timeout(waiting.join(), 10s)).value_or(false));
  // Closed for good: a later take still finds the door shut.
  EXPECT_FALSE(in_hand.take().has_value());
}

}  // namespace
}  // namespace korvel::state
