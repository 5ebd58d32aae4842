/*
 * Sends one value through a channel inside block_on() and checks that it arrives.
 */
#include "util/async/async.h"

#include <gtest/gtest.h>

using namespace korvel::async;

TEST(Smoke, Compiles) {
  Runtime rt(2);
  int v = rt.block_on([]() -> awaitable<int> {
    auto [tx, rx] = channel<int>(2);
    co_await tx.send(3);
    auto r = co_await rx.recv();
    co_return *r;
  }());
  EXPECT_EQ(v, 3);
}
