/*
 * Checks that cancellation runs down from a token to its descendants and not up, first by reading
 * flags on one thread, then with a task that waits on a child while its parent is cancelled.
 */
#include "util/async/cancellation_token.h"

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace cancellation_token_test {

using namespace test;

// The first three flags choose what is done; the last three are the states expected afterwards.
struct TokenCase {
  const char* name;
  bool cancel_parent;
  bool cancel_child;
  bool child_made_after_cancel;
  bool parent_cancelled;
  bool child_cancelled;
  bool grandchild_cancelled;
};

TEST(CancellationToken, CancelFlowsFromParentToChildrenOnly) {
  const TokenCase cases[] = {
      {"nothing cancelled", false, false, false, false, false, false},
      {"parent cancels descendants", true, false, false, true, true, true},
      {"child cancel stays below", false, true, false, false, true, true},
      {"child of a cancelled parent", true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken parent;
    std::optional<CancellationToken> child, grandchild;
    if (!c.child_made_after_cancel) {
      child = parent.child();
      grandchild = child->child();
    }
    if (c.cancel_parent) parent.cancel();
    // Here the parent is already cancelled, so child() copies the flag into the new state, and the
    // grandchild takes it from the child in the same way. No cancel() call reaches either of them.
    if (c.child_made_after_cancel) {
      child = parent.child();
      grandchild = child->child();
    }
    if (c.cancel_child) child->cancel();
    EXPECT_EQ(parent.is_cancelled(), c.parent_cancelled);
    EXPECT_EQ(child->is_cancelled(), c.child_cancelled);
    EXPECT_EQ(grandchild->is_cancelled(), c.grandchild_cancelled);
  }
}

TEST(CancellationToken, WaitersBeforeAndAfterCancelComplete) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    CancellationToken token;
    auto child = token.child();
    // The task waits on the child but the parent is cancelled, so the wake has to pass down one
    // level.
    auto before = spawn(ex, child.cancelled());
    co_await settle();
    EXPECT_FALSE(before.is_finished());
    token.cancel();
    EXPECT_TRUE(co_await before.join());
    co_await token.cancelled();  // already cancelled: at once
    auto copy = token;
    EXPECT_TRUE(copy.is_cancelled());
  }());
}

}  // namespace cancellation_token_test
}  // namespace korvel::async
