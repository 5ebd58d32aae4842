#include "util/async/co_try.h"

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace co_try_test {

using namespace test;

awaitable<Result<int>> parse(bool ok) {
  if (!ok) co_return Err(Error("bad number"));
  co_return 21;
}

awaitable<Result<int>> doubled(bool ok) {
  CO_TRY_ASSIGN(int v, co_await parse(ok));
  co_return v * 2;
}

awaitable<Status> checked(bool ok) {
  CO_TRY(co_await doubled(ok));
  co_return ok_status();
}

TEST(CoTry, PassesValuesAndPropagatesErrors) {
  Runtime rt(1);
  auto good = run(rt, doubled(true));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  auto bad = run(rt, checked(false));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad number");
}

}  // namespace co_try_test
}  // namespace korvel::async
