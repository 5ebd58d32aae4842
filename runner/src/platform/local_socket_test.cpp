#include "platform/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/coro_test_util.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::platform {
namespace local_socket_test {

namespace asio = boost::asio;
using testing::CoroRunner;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

sockaddr_un file_addr(const std::filesystem::path& path, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  std::copy(text.begin(), text.end(), addr.sun_path);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return addr;
}

// A plain blocking client, so tests control the exact bytes on the wire. Only
// async-signal-safe calls: it also runs in forked children.
int raw_connect(const std::filesystem::path& path) {
  socklen_t len;
  sockaddr_un addr = file_addr(path, &len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound at `path` (listening when asked); -1 on failure. Async-signal
// safe as well.
int raw_bind(const std::filesystem::path& path, bool listening) {
  socklen_t len;
  sockaddr_un addr = file_addr(path, &len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool raw_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One read_line outcome as text: "line:<text>", "eof" or "too_long".
std::string describe(const Result<std::optional<std::string>>& r) {
  if (!r.ok()) return is_line_too_long(r.error()) ? "too_long" : "error:" + r.error().message();
  if (!r->has_value()) return "eof";
  return "line:" + **r;
}

// Reads until the end of the stream or a failure, describing each outcome.
asio::awaitable<std::vector<std::string>> read_all(LocalStream& s) {
  std::vector<std::string> out;
  while (true) {
    auto r = co_await s.read_line();
    out.push_back(describe(r));
    if (!r.ok()) {
      // A too-long line poisons the stream: the next read must say so again.
      out.push_back(describe(co_await s.read_line()));
      break;
    }
    if (!r->has_value()) break;
  }
  co_return out;
}

asio::awaitable<Result<LocalStream>> connect_to(std::filesystem::path path) {
  co_return co_await LocalStream::connect(co_await asio::this_coro::executor, path);
}

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = LocalListener::listen(runner_.executor(), path_);
    ASSERT_TRUE(l.ok()) << l.error().full();
    listener_.emplace(std::move(*l));
  }

  LocalStream accept() {
    auto s = runner_.run(listener_->accept());
    EXPECT_TRUE(s.ok()) << s.error().full();
    return std::move(*s);
  }

  LocalStream connect() {
    auto s = runner_.run(connect_to(path_));
    EXPECT_TRUE(s.ok()) << s.error().full();
    return std::move(*s);
  }

  CoroRunner runner_;
  korvel::testing::TempDir dir_;  // mode 0700, as a socket's folder must be
  std::filesystem::path path_ = dir_ / "k.sock";
  std::optional<LocalListener> listener_;
};

TEST_F(LocalSocketTest, ClientAndServerExchangeLinesAndSeeEachOther) {
  LocalStream client = connect();
  LocalStream server = accept();

  // Both ends run in this process, so each sees our own user and process.
  for (const PeerCredentials* p : {&client.peer(), &server.peer()}) {
    EXPECT_EQ(p->uid, ::geteuid());
    EXPECT_EQ(p->pid, ::getpid());
  }

  auto echo = [&]() -> asio::awaitable<Status> {
    while (true) {
      auto line = co_await server.read_line();
      if (!line.ok()) co_return Err(std::move(line).error());
      if (!line->has_value()) {
        // The client half-closed: its read side is still open for a last word.
        auto st = co_await server.write_line("bye");
        if (!st.ok()) co_return st;
        co_return co_await server.shutdown_write();
      }
      auto st = co_await server.write_line("echo " + **line);
      if (!st.ok()) co_return st;
    }
  };
  auto echoed = runner_.spawn(echo());

  auto talk = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (std::string text : {"first", "", "{\"method\":\"status_get\"}"}) {
      auto st = co_await client.write_line(text);
      EXPECT_TRUE(st.ok());
      got.push_back(describe(co_await client.read_line()));
    }
    // Half-close: the server sees the end of the stream and can still answer.
    EXPECT_TRUE((co_await client.shutdown_write()).ok());
    got.push_back(describe(co_await client.read_line()));
    got.push_back(describe(co_await client.read_line()));
    co_return got;
  };
  EXPECT_THAT(runner_.run(talk()),
              ::testing::ElementsAre("line:echo first", "line:echo ",
                                     "line:echo {\"method\":\"status_get\"}", "line:bye", "eof"));
  auto st = echoed.get();
  EXPECT_TRUE(st.ok()) << st.error().full();
}

TEST_F(LocalSocketTest, ReaderFramesLines) {
  struct Case {
    std::string bytes;
    size_t max_line;
    std::vector<std::string> outcomes;
  };
  const std::string big(100'000, 'x');
  const std::vector<Case> cases = {
      {"a\nb\n", kDefaultMaxLine, {"line:a", "line:b", "eof"}},
      {"a\r\nlast", kDefaultMaxLine, {"line:a\r", "line:last", "eof"}},
      {"\n\n", kDefaultMaxLine, {"line:", "line:", "eof"}},
      {"", kDefaultMaxLine, {"eof"}},
      {big + "\n" + big, kDefaultMaxLine, {"line:" + big, "line:" + big, "eof"}},
      // The limit counts the line without its "\n".
      {"12345678\n", 8, {"line:12345678", "eof"}},
      {"ok\n123456789\nnever", 8, {"line:ok", "too_long", "too_long"}},
      // Without any newline the reader gives up once it holds more than the limit.
      {big, 8, {"too_long", "too_long"}},
      {"123456789", 8, {"too_long", "too_long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    int fd = raw_connect(path_);
    ASSERT_GE(fd, 0);
    LocalStream server = accept();
    server.set_max_line(c.max_line);
    auto outcomes = runner_.spawn(read_all(server));
    ASSERT_TRUE(raw_write_all(fd, c.bytes));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(outcomes.get(), c.outcomes);
    ::close(fd);
  }
}

TEST_F(LocalSocketTest, DefaultLimitIsSixteenMebibytes) {
  for (size_t len : {kDefaultMaxLine, kDefaultMaxLine + 1}) {
    int fd = raw_connect(path_);
    ASSERT_GE(fd, 0);
    LocalStream server = accept();
    auto line = runner_.spawn(server.read_line());
    // The server may stop reading early, so the writer must not insist.
    std::string bytes(len, 'y');
    bytes += '\n';
    raw_write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    auto r = line.get();
    if (len == kDefaultMaxLine) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ((*r)->size(), len);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is_line_too_long(r.error()));
      EXPECT_EQ(r.error().message(), "line longer than 16777216 bytes");
    }
    ::close(fd);
  }
}

TEST_F(LocalSocketTest, ConcurrentWritersNeverMixTheirLines) {
  LocalStream client = connect();
  LocalStream server = accept();

  // Lines far larger than the socket buffer, so each one takes many writes and
  // an unserialised writer would interleave with the others.
  constexpr int kWriters = 6;
  constexpr int kLinesEach = 8;
  std::set<std::string> expected;
  std::vector<std::future<Status>> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::string line(300'000 + w, static_cast<char>('a' + w));
    expected.insert(line);
    writers.push_back(runner_.spawn([](LocalStream& s, std::string l) -> asio::awaitable<Status> {
      for (int i = 0; i < kLinesEach; ++i) {
        auto st = co_await s.write_line(l);
        if (!st.ok()) co_return st;
      }
      co_return Status{};
    }(server, line)));
  }

  auto reader = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    for (int i = 0; i < kWriters * kLinesEach; ++i) {
      auto r = co_await client.read_line();
      if (!r.ok() || !r->has_value()) break;
      lines.push_back(std::move(**r));
    }
    co_return lines;
  };
  auto lines = runner_.run(reader());
  for (auto& w : writers) EXPECT_TRUE(w.get().ok());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLinesEach));
  for (const auto& l : lines) EXPECT_TRUE(expected.count(l)) << "torn line of " << l.size();
}

// A small line goes out at once while the peer has read everything sent
// before it; otherwise nothing is written, and the caller waits its turn with
// write_line.
TEST_F(LocalSocketTest, ALineGoesOutAtOnceOnlyWhileThePeerIsCaughtUp) {
  LocalStream client = connect();
  LocalStream server = accept();
  auto first = server.try_write_line("first");
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_TRUE(*first);
  ASSERT_TRUE(runner_.run(server.write_line("second")).ok());
  // The peer has not read "second" yet.
  auto behind = server.try_write_line("not sent");
  ASSERT_TRUE(behind.ok());
  EXPECT_FALSE(*behind);

  EXPECT_EQ(describe(runner_.run(client.read_line())), "line:first");
  // Read from the socket now (it waits in the reader's buffer): caught up,
  // but a line too long to be sure to go whole still waits.
  auto big = server.try_write_line(std::string(LocalStream::kInstantLineBytes, 'x'));
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(*big);
  auto third = server.try_write_line("third");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  EXPECT_EQ(describe(runner_.run(client.read_line())), "line:second");
  EXPECT_EQ(describe(runner_.run(client.read_line())), "line:third");
}

TEST_F(LocalSocketTest, CancelledReadKeepsWhatArrived) {
  int fd = raw_connect(path_);
  ASSERT_GE(fd, 0);
  LocalStream server = accept();
  ASSERT_TRUE(raw_write_all(fd, "par"));

  auto read_or_give_up = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The operators need default-constructible results; report the read as a bool.
    auto read = [&]() -> asio::awaitable<bool> { co_return (co_await server.read_line()).ok(); };
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (read() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  };
  EXPECT_FALSE(runner_.run(read_or_give_up())) << "no full line was sent, the read must wait";

  ASSERT_TRUE(raw_write_all(fd, "tial\n"));
  EXPECT_EQ(describe(runner_.run(server.read_line())), "line:partial");
  ::close(fd);
}

// Under a time limit each wait of a listener or stream reports the time-out:
// cancelled, it unwinds like the runtime's waits instead of returning an
// "Operation canceled" error value, which would win as the result.
TEST(LocalSocketCancel, TimeLimitsEndInTimeOuts) {
  async::Runtime rt(2);
  korvel::testing::TempDir dir;
  const std::filesystem::path name = dir / "t.sock";
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = LocalListener::listen(ex, name);
    if (!listener.ok()) co_return std::vector<std::string>{listener.error().full()};
    const auto limit = std::chrono::milliseconds(50);
    auto& clock = async::RealClock::instance();
    auto outcome = [](const auto& timed) -> std::string {
      if (!timed) return "timed out";
      return timed->ok() ? "completed" : timed->error().full();
    };
    std::vector<std::string> got;
    got.push_back(outcome(co_await async::with_timeout(listener->accept(), limit, clock)));
    auto client = co_await LocalStream::connect(ex, name);
    if (!client.ok()) co_return std::vector<std::string>{client.error().full()};
    auto server = co_await listener->accept();
    if (!server.ok()) co_return std::vector<std::string>{server.error().full()};
    got.push_back(outcome(co_await async::with_timeout(client->read_line(), limit, clock)));
    // Far more than the socket buffers hold, and the server never reads.
    const std::string huge(64 << 20, 'x');
    got.push_back(outcome(co_await async::with_timeout(client->write_line(huge), limit, clock)));
    co_return got;
  };
  EXPECT_EQ(rt.block_on(body()), (std::vector<std::string>{"timed out", "timed out", "timed out"}));
}

// A stream accepted on the listener's context moves to the context of the task
// that serves it when that is another worker of the same runtime, and stays
// put for a context outside the runtime; either way lines go on flowing both
// ways after the move.
TEST(LocalSocketMove, AStreamFollowsTheTaskThatServesItWithinOneRuntime) {
  struct Case {
    const char* name;
    bool outside_runtime;  // the serving side's executor is a context of its own
  };
  const Case cases[] = {{"another worker of the runtime", false},
                        {"a context outside the runtime", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(4);
    asio::io_context outside;
    korvel::testing::TempDir dir;
    const std::filesystem::path name = dir / "m.sock";
    auto listener = LocalListener::listen(rt.get_executor(), name);
    ASSERT_TRUE(listener.ok()) << listener.error().full();
    auto connected = rt.block_on(LocalStream::connect(rt.get_executor(), name));
    ASSERT_TRUE(connected.ok()) << connected.error().full();
    LocalStream& client = *connected;
    auto accepted = rt.block_on(listener->accept());
    ASSERT_TRUE(accepted.ok()) << accepted.error().full();
    LocalStream server = std::move(*accepted);
    auto context_of = [](const asio::any_io_executor& ex) -> asio::execution_context* {
      return &asio::query(ex, asio::execution::context);
    };
    asio::execution_context* accepted_on = context_of(server.executor());

    // Tasks are dealt round-robin over the workers: the first one that is not
    // on the listener's context serves the stream.
    asio::any_io_executor serving;
    for (int i = 0; i < 8 && !serving; ++i) {
      auto ex = rt.block_on([]() -> asio::awaitable<asio::any_io_executor> {
        co_return co_await asio::this_coro::executor;
      }());
      if (context_of(ex) != accepted_on) serving = ex;
    }
    ASSERT_TRUE(serving) << "every task ran on the listener's context";
    if (c.outside_runtime) serving = outside.get_executor();
    server.move_to(serving);
    EXPECT_EQ(context_of(server.executor()), c.outside_runtime ? accepted_on : context_of(serving));

    auto exchange = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      EXPECT_TRUE((co_await client.write_line("ping")).ok());
      got.push_back(describe(co_await server.read_line()));
      EXPECT_TRUE((co_await server.write_line("pong")).ok());
      got.push_back(describe(co_await client.read_line()));
      co_return got;
    };
    // Bounded: a stream moved to a context nobody runs would never complete.
    auto got = rt.block_on(
        async::with_timeout(exchange(), std::chrono::seconds(60), async::RealClock::instance()));
    ASSERT_TRUE(got.has_value()) << "the exchange did not finish";
    EXPECT_THAT(*got, ::testing::ElementsAre("line:ping", "line:pong"));
  }
}

TEST_F(LocalSocketTest, SecondListenerOnTheSamePathFails) {
  auto second = LocalListener::listen(runner_.executor(), path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
  // The failed attempt did not take the file away from the first.
  LocalStream client = connect();
  LocalStream server = accept();

  // The first listener removes its file when it goes; the path is free again.
  listener_.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
  EXPECT_TRUE(LocalListener::listen(runner_.executor(), path_).ok());
}

// What a new listener finds at its path: a dead socket is replaced, a live one
// (even one it holds no lock for) or anything that is not a socket is not
// touched, and the refusal names what is in the way.
TEST_F(LocalSocketTest, ListenReplacesOnlyASocketNobodyAnswers) {
  listener_.reset();
  enum class Kind { DeadSocket, LiveSocket, PlainFile, Folder, DanglingLink };
  struct Case {
    const char* what;
    Kind kind;
    bool listens;
    std::string error;  // after the path, for the refusals
  } cases[] = {
      {"dead socket", Kind::DeadSocket, true, ""},
      {"live socket", Kind::LiveSocket, false, "Address already in use (os error 98)"},
      {"plain file", Kind::PlainFile, false,
       " exists and is not a socket (a regular file); remove it"},
      {"folder", Kind::Folder, false, " exists and is not a socket (a folder); remove it"},
      {"dangling link", Kind::DanglingLink, false,
       " exists and is not a socket (a dangling symbolic link); remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path path = dir_ / (std::string("c-") + c.what);
    int fd = -1;
    switch (c.kind) {
      case Kind::PlainFile:
        korvel::testing::write_file(path, "keep me");
        break;
      case Kind::Folder:
        std::filesystem::create_directory(path);
        break;
      case Kind::DanglingLink:
        std::filesystem::create_symlink(dir_ / "nowhere", path);
        break;
      case Kind::DeadSocket:
      case Kind::LiveSocket:
        fd = raw_bind(path, c.kind == Kind::LiveSocket);
        ASSERT_GE(fd, 0);
        if (c.kind == Kind::DeadSocket) {
          ::close(fd);
          fd = -1;
        }
        break;
    }
    auto l = LocalListener::listen(runner_.executor(), path);
    EXPECT_EQ(l.ok(), c.listens) << (l.ok() ? "" : l.error().full());
    if (!l.ok()) {
      const std::string expected = c.kind == Kind::LiveSocket ? c.error : path.native() + c.error;
      EXPECT_EQ(l.error().message(), expected);
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
    if (c.kind == Kind::PlainFile) {
      EXPECT_EQ(korvel::testing::read_file(path), "keep me");
    }
    if (c.kind == Kind::LiveSocket) {
      // The old listener still gets its clients.
      int client = raw_connect(path);
      EXPECT_GE(client, 0);
      if (client >= 0) ::close(client);
    }
    if (l.ok()) {
      auto s = runner_.run(connect_to(path));
      EXPECT_TRUE(s.ok()) << s.error().full();
    }
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(LocalSocketTest, ConnectFailsAtOnceWithoutListener) {
  const std::filesystem::path dead = dir_ / "dead.sock";
  int fd = raw_bind(dead, false);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {dir_ / "missing.sock", "No such file or directory (os error 2)"},
      {dead, "Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    auto r = runner_.run(connect_to(c.path));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
}

TEST_F(LocalSocketTest, BadPathsAreRejected) {
  for (std::filesystem::path path : {std::filesystem::path(), dir_.path() / ""}) {
    EXPECT_FALSE(LocalListener::listen(runner_.executor(), path).ok()) << path;
    EXPECT_FALSE(runner_.run(connect_to(path)).ok()) << path;
  }
}

// sun_path holds 107 bytes; a deep data folder must not lock the daemon out.
TEST_F(LocalSocketTest, PathsLongerThanTheSocketAddressWork) {
  std::filesystem::path folder = dir_.path();
  while (folder.native().size() < 150) folder /= "a-rather-long-folder-name";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const std::filesystem::path path = folder / "korvel-1e9bfe31-d8b2-548b-b26d-0c6c4624413d.sock";
  auto listened = LocalListener::listen(runner_.executor(), path);
  ASSERT_TRUE(listened.ok()) << listened.error().full();
  std::optional<LocalListener> l(std::move(*listened));
  EXPECT_TRUE(std::filesystem::is_socket(path));
  auto accepted = runner_.spawn(l->accept());
  auto client = runner_.run(connect_to(path));
  ASSERT_TRUE(client.ok()) << client.error().full();
  EXPECT_TRUE(accepted.get().ok());
  l.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// Another user who can enter the folder could swap the file or reach the
// listener: a folder open to others (or theirs) is refused.
TEST_F(LocalSocketTest, ListenRequiresAFolderClosedToOtherUsers) {
  struct Case {
    std::filesystem::perms perms;
    uid_t owner;
    const char* needle;
  } cases[] = {
      {std::filesystem::perms(0755), ::geteuid(), "mode 0755"},
      {std::filesystem::perms(0701), ::geteuid(), "mode 0701"},
      {std::filesystem::perms(0700), kNobody, "has uid 65534"},
  };
  for (const Case& c : cases) {
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // chown needs root
    std::filesystem::path folder =
        dir_ / fmt::format("f{:o}-{}", static_cast<int>(c.perms), c.owner);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::filesystem::permissions(folder, c.perms);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, -1), 0);
    }
    auto l = LocalListener::listen(runner_.executor(), folder / "k.sock");
    ASSERT_FALSE(l.ok()) << folder;
    EXPECT_THAT(l.error().message(), HasSubstr(c.needle));
    EXPECT_FALSE(std::filesystem::exists(folder / "k.sock"));
  }
}

TEST_F(LocalSocketTest, WritingToAVanishedPeerFailsInsteadOfKillingUs) {
  LocalStream client = connect();
  { LocalStream server = accept(); }
  auto write_until_failure = [&]() -> asio::awaitable<Result<int>> {
    // The first writes may still land in the socket buffer of the closed end.
    for (int i = 0; i < 1000; ++i) {
      auto st = co_await client.write_line(std::string(4096, 'z'));
      if (!st.ok()) co_return i;
    }
    co_return Err(Error("every write succeeded"));
  };
  auto r = runner_.run(write_until_failure());
  EXPECT_TRUE(r.ok()) << r.error().full();
  // After a failed write the stream refuses further lines.
  EXPECT_FALSE(runner_.run(client.write_line("late")).ok());
}

// Another user's process connects; our accept must not hand it out.
TEST_F(LocalSocketTest, ServerRefusesPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::vector<PeerCredentials> refused;
  std::mutex refused_mu;
  listener_->set_refusal_handler([&](const PeerCredentials& p) {
    std::lock_guard lock(refused_mu);
    refused.push_back(p);
  });

  // The folder keeps other users out; open it (after the listener checked it)
  // so that only the listener's own check stands in the way.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(path_, std::filesystem::perms(0777));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Raw system calls only; exit 0 when the server closed us unserved.
    if (::syscall(SYS_setuid, kNobody) != 0) ::_exit(2);
    int fd = raw_connect(path_);
    if (fd < 0) ::_exit(3);
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }

  auto accepted = runner_.spawn(listener_->accept());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's client was not closed unserved";

  // The accept is still waiting; our own client is the one it returns.
  LocalStream client = connect();
  auto server = accepted.get();
  ASSERT_TRUE(server.ok()) << server.error().full();
  EXPECT_EQ(server->peer().pid, ::getpid());
  std::lock_guard lock(refused_mu);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].uid, kNobody);
  EXPECT_EQ(refused[0].pid, child);
}

// A listener run by another user is refused by the client, whether its socket
// file shows the other owner or was handed to ours.
TEST_F(LocalSocketTest, ClientRefusesListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const std::filesystem::path folder = dir_ / "theirs";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711));  // they pass through
  ASSERT_EQ(::chown(folder.c_str(), kNobody, -1), 0);
  const std::filesystem::path path = folder / "k.sock";
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::syscall(SYS_setuid, kNobody) != 0) ::_exit(2);
    if (raw_bind(path, true) < 0) ::_exit(3);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    // Hold the listener until the parent is done with it.
    ssize_t ignored = ::read(done[0], &c, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  auto by_file = runner_.run(connect_to(path));
  ASSERT_FALSE(by_file.ok());
  EXPECT_EQ(
      by_file.error().message(),
      fmt::format("refusing socket file {} owned by uid 65534; expected uid 0", path.native()));

  ASSERT_EQ(::chown(path.c_str(), 0, -1), 0);
  auto by_peer = runner_.run(connect_to(path));
  ASSERT_FALSE(by_peer.ok());
  EXPECT_THAT(by_peer.error().message(), HasSubstr("refusing local socket peer of uid 65534"));

  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LocalSocketTest, DescriptorsAreCloseOnExec) {
  LocalStream client = connect();
  LocalStream server = accept();
  // Every socket of ours is a descriptor above stdio; each must carry FD_CLOEXEC
  // so spawned children cannot keep a connection alive.
  int sockets = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, client, server
}

}  // namespace local_socket_test
}  // namespace korvel::platform
