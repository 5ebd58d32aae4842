#include "ipc/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stddef.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "ipc/ipc_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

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
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kBytePaths);
  EXPECT_EQ(ipc_pipe_name("/data/\xff\xfe/korvel.sock"),
            ipc_pipe_name("/data/\xef\xbf\xbd\xef\xbf\xbd/korvel.sock"));
  EXPECT_NE(ipc_pipe_name("/data/\xff/korvel.sock"), ipc_pipe_name("/data//korvel.sock"));
}

TEST(SocketFileTest, NamedFromThePipeNameInTheRuntimeHomeOrBesideTheEndpoint) {
  const std::filesystem::path endpoint = "/home/u/.local/share/korvel/runtime/korvel.sock";
  const std::string file = ipc_pipe_name(endpoint) + ".sock";
  EXPECT_EQ(ipc_socket_file(endpoint, std::nullopt),
            std::filesystem::path("/home/u/.local/share/korvel/runtime") / file);
  EXPECT_EQ(ipc_socket_file(endpoint, std::filesystem::path("/run/user/1000")),
            std::filesystem::path("/run/user/1000") / file);
}

// The record holds the socket as UTF-8 text; read, it is the path that text
// names, whatever the system's own form of a path is.
TEST(DaemonInstanceTest, TheRecordedSocketIsThePathItsTextNames) {
  korvel::testing::TempDir dir;
  const std::filesystem::path endpoint = dir.path() / "korvel.sock";
  for (const char* name : {"zoë.sock", "日本/korvel.sock"}) {
    const std::filesystem::path socket = dir.path() / util::path_from_utf8(name);
    korvel::testing::write_file(ipc_instance_file(endpoint),
                                "pid=42\nsocket=" + util::path_to_utf8(socket) + "\n");
    const DaemonInstance read = read_daemon_instance(endpoint);
    EXPECT_EQ(read.socket, socket) << name;
    EXPECT_EQ(read.pid, 42) << name;
  }
}

class EndpointTest : public ::testing::Test {
 protected:
  async::Runtime rt_{2};
};

TEST_F(EndpointTest, ConnectingWithoutADaemonFailsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kSocketFile;
#else
  const auto endpoint = unique_endpoint();
  auto r = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "connecting to runner IPC at " + ipc_socket_file(endpoint).native());
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
#endif
}

TEST_F(EndpointTest, OnlyTheFirstServerGetsTheName) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kSocketFile;
#else
  const auto endpoint = unique_endpoint();
  auto first = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(first.ok()) << first.error().full();
  const auto socket = ipc_socket_file(endpoint);
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  // Made for the socket, and closed to everybody else.
  EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  auto second = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "creating named pipe " + socket.native());
  EXPECT_EQ(second.error().causes(),
            std::vector<std::string>{"Address already in use (os error 98)"});

  // The first keeps serving.
  auto accepted = testing::Outcome<Result<platform::LocalStream> >::spawn(rt_, first->accept());
  auto connection = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_TRUE(connection.ok()) << connection.error().full();
  EXPECT_EQ(connection->endpoint(), endpoint);
  auto server = accepted->take(rt_);
  ASSERT_TRUE(server.ok()) << server.error().full();
  EXPECT_EQ(server->peer().uid, ::geteuid());
#endif
}

// What an earlier daemon can leave behind: a runtime folder others could enter
// (narrowed again), and a socket file nobody listens on (replaced).
TEST_F(EndpointTest, ServerRecoversFromWhatADeadDaemonLeft) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kSocketFile;
#else
  const auto endpoint = unique_endpoint();
  const auto socket = ipc_socket_file(endpoint);
  std::filesystem::create_directories(socket.parent_path());
  std::filesystem::permissions(socket.parent_path(), std::filesystem::perms(0755));
  socklen_t len;
  sockaddr_un addr = testing::socket_file_addr(socket, &len);
  int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::close(dead);

  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  auto accepted = testing::Outcome<Result<platform::LocalStream> >::spawn(rt_, listener->accept());
  auto connection = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_TRUE(connection.ok()) << connection.error().full();
  EXPECT_TRUE(accepted->take(rt_).ok());
#endif
}

// With a session runtime folder both ends meet there, not in the runtime folder.
TEST_F(EndpointTest, BothEndsUseTheSessionRuntimeFolder) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kSocketFile;
#else
  korvel::testing::TempDir home;
  const auto endpoint = unique_endpoint();
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  auto accepted = listener.ok() ? testing::Outcome<Result<platform::LocalStream> >::spawn(
                                      rt_, listener->accept())
                                : nullptr;
  auto connection = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  EXPECT_TRUE(std::filesystem::is_socket(home.path() / (ipc_pipe_name(endpoint) + ".sock")));
  EXPECT_FALSE(std::filesystem::exists(endpoint.parent_path()));
  ASSERT_TRUE(connection.ok()) << connection.error().full();
  EXPECT_TRUE(accepted->take(rt_).ok());
#endif
}

// A socket file of another user under the daemon's name is not a daemon of ours.
TEST_F(EndpointTest, ClientRefusesAnotherUsersSocketFile) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kSocketFile;
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a socket file to another user";
  const auto endpoint = unique_endpoint();
  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  const auto socket = ipc_socket_file(endpoint);
  ASSERT_EQ(::chown(socket.c_str(), 65534, -1), 0);

  auto r = run(rt_, ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connecting to runner IPC at " + socket.native());
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"refusing socket file " + socket.native() +
                                                         " owned by uid 65534; expected uid 0"});
#endif
}

}  // namespace endpoint_test
}  // namespace korvel::ipc
