#include "ipc/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ipc/ipc_test_util.h"

namespace korvel::ipc {
namespace endpoint_test {

using ::testing::HasSubstr;
using testing::run;
using testing::unique_endpoint;

TEST(PipeNameTest, DerivedFromTheEndpointText) {
  EXPECT_EQ(ipc_pipe_name("C:\\data\\runtime\\korvel.sock"),
            "korvel-1e9bfe31-d8b2-548b-b26d-0c6c4624413d");

  // No case folding, no separator or canonical form: the text alone decides.
  const std::string base = ipc_pipe_name("/home/u/.local/share/korvel/runtime/korvel.sock");
  for (const char* other : {"/home/U/.local/share/korvel/runtime/korvel.sock",
                            "/home/u/.local/share/korvel/runtime//korvel.sock",
                            "/home/u/.local/share/korvel/runtime/./korvel.sock",
                            "\\home\\u\\.local\\share\\korvel\\runtime\\korvel.sock"}) {
    EXPECT_NE(ipc_pipe_name(other), base) << other;
  }
  EXPECT_EQ(ipc_pipe_name("/home/u/.local/share/korvel/runtime/korvel.sock"), base);
}

TEST(PipeNameTest, ShapeOfTheName) {
  for (const auto& path : {std::filesystem::path("/a"), std::filesystem::path(""),
                           unique_endpoint(), std::filesystem::path("C:\\x\\korvel.sock")}) {
    const std::string name = ipc_pipe_name(path);
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), 7u + 36u);
    EXPECT_TRUE(name.starts_with("korvel-"));
    EXPECT_EQ(name[7 + 14], '5');                                               // the version digit
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, name[7 + 19])));  // the variant
    EXPECT_EQ(name.find_first_of("ABCDEF"), std::string::npos);
  }
}

TEST(PipeNameTest, BytesThatAreNotUtf8CountAsReplacementCharacters) {
  EXPECT_EQ(ipc_pipe_name("/data/\xff\xfe/korvel.sock"),
            ipc_pipe_name("/data/\xef\xbf\xbd\xef\xbf\xbd/korvel.sock"));
  EXPECT_NE(ipc_pipe_name("/data/\xff/korvel.sock"), ipc_pipe_name("/data//korvel.sock"));
}

class EndpointTest : public ::testing::Test {
 protected:
  async::Runtime rt_{2};
};

TEST_F(EndpointTest, ConnectingWithoutADaemonFailsAtOnce) {
  const auto endpoint = unique_endpoint();
  auto r = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connecting to runner IPC at " + ipc_pipe_name(endpoint));
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_THAT(r.error().causes()[0], HasSubstr("os error"));
}

TEST_F(EndpointTest, OnlyTheFirstServerGetsTheName) {
  const auto endpoint = unique_endpoint();
  auto first = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto second = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "creating named pipe " + ipc_pipe_name(endpoint));
  EXPECT_EQ(second.error().causes(),
            std::vector<std::string>{"Address already in use (os error 98)"});

  // The first keeps serving.
  auto accepted = testing::Outcome<Result<platform::LocalStream>>::spawn(rt_, first->accept());
  auto connection = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_TRUE(connection.ok()) << connection.error().full();
  EXPECT_EQ(connection->endpoint(), endpoint);
  auto server = accepted->take(rt_);
  ASSERT_TRUE(server.ok()) << server.error().full();
  EXPECT_EQ(server->peer().uid, ::geteuid());
}

// A listener of another user under the daemon's name is not a daemon of ours.
TEST_F(EndpointTest, ClientRefusesAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const auto endpoint = unique_endpoint();
  const std::string name = ipc_pipe_name(endpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Raw system calls only in the forked child of a threaded process.
    ::close(ready[0]);
    ::close(done[1]);
    if (::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    ssize_t ignored = ::read(done[0], &c, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  auto r = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connecting to runner IPC at " + name);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_THAT(r.error().causes()[0], HasSubstr("refusing local socket peer of uid 65534"));

  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace endpoint_test
}  // namespace korvel::ipc
