// The client inside the runtime's own tasks: its time limits, cancellation
// tokens and task cancellation all stop a request that is waiting.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/test_support.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::platform::http {
namespace client_runtime_test {

using namespace std::chrono_literals;
using testing::RawServer;

bool eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && !pred()) std::this_thread::sleep_for(5ms);
  return pred();
}

async::awaitable<bool> send_ok(Client c, std::string url) {
  auto r = co_await c.send(Request::get(std::move(url)));
  co_return r.ok();
}

TEST(ClientInRuntime, RuntimeCancellationStopsAWaitingRequest) {
  RawServer stall(RawServer::Behaviour::Stall);
  async::Runtime rt(4);
  auto made = Client::create(rt.get_executor());
  ASSERT_TRUE(made.ok());
  Client client = *made;

  auto timed = rt.block_on(async::with_timeout(send_ok(client, stall.url("/")), 100ms));
  EXPECT_FALSE(timed.has_value()) << "the stalled request cannot have completed";
  EXPECT_EQ(client.in_flight(), 0u) << "the time limit must have removed the transfer";

  async::CancellationToken token;
  auto handle = rt.spawn(async::until_cancelled(send_ok(client, stall.url("/")), token));
  ASSERT_TRUE(eventually([&] { return stall.requests() == 2; }));
  token.cancel();
  auto by_token = rt.block_on(handle.join());
  ASSERT_TRUE(by_token.has_value());
  EXPECT_FALSE(by_token->has_value());
  EXPECT_EQ(client.in_flight(), 0u);

  auto task = rt.spawn(send_ok(client, stall.url("/")));
  ASSERT_TRUE(eventually([&] { return stall.requests() == 3; }));
  task.cancel();
  (void)rt.block_on(task.join());
  EXPECT_TRUE(eventually([&] { return client.in_flight() == 0; }));
}

}  // namespace client_runtime_test
}  // namespace korvel::platform::http
