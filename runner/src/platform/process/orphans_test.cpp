#include "platform/process/orphans.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/command.h"
#include "platform/process/process_test_support.h"
#include "util/async/runtime.h"

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using test::run;

// An orphan handed to this process is reaped as soon as it exits (nothing
// scans on a timer any more, so only its exit can bring that about), while
// the children this process started itself, ending at the same moment, keep
// their exit status for their own handles.
TEST(OrphansTest, AnAdoptedOrphanIsReapedOnItsExitAndOwnChildrenKeepTheirStatus) {
  ASSERT_TRUE(adopt_orphaned_descendants().ok());
  async::Runtime rt(2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    struct Outcome {
      pid_t orphan = 0;
      std::vector<int> codes;
    };
    Outcome out = run(rt, [&]() -> asio::awaitable<Outcome> {
      Outcome o;
      auto executor = co_await asio::this_coro::executor;
      // The shell leaves a sleeper behind and exits: the sleeper is ours then.
      Command leaver("sh");
      leaver.arg("-c").arg("sleep 0.3 & echo $!").set_stdout(Stdio::piped());
      auto parent = spawn(leaver, executor);
      if (!parent.ok()) co_return o;
      auto stdout_pipe = parent->take_stdout();
      std::string line;
      (void)co_await stdout_pipe->read_line(line, 100);
      o.orphan = static_cast<pid_t>(std::stol(line.empty() ? "0" : line));
      (void)co_await parent->wait();
      // Children of our own that end about when the orphan does.
      std::vector<Child> own;
      for (int code : {3, 4, 5}) {
        Command c("sh");
        c.arg("-c").arg("sleep 0.3; exit " + std::to_string(code));
        auto child = spawn(c, executor);
        if (child.ok()) own.push_back(std::move(*child));
      }
      for (Child& child : own) {
        auto status = co_await child.wait();
        o.codes.push_back(status.ok() && status->code ? *status->code : -1);
      }
      co_return o;
    }());
    ASSERT_GT(out.orphan, 0);
    EXPECT_EQ(out.codes, (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(test::eventually_reaped(out.orphan)) << "the adopted orphan was left a zombie";
  }
}

}  // namespace
}  // namespace korvel::platform
