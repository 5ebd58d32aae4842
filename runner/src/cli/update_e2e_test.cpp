// `korvel update` against the fake cloud's release feed, run as a copy of the
// test build of korvel (which trusts the test signing key) in a folder of its
// own, so that the swap replaces that copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "cli/e2e_test_util.h"
#include "testing/support/same_text.h"
#include "testing/support/update_signing.h"

namespace korvel::cli::e2e {
namespace update_e2e_t {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::same_text;
using korvel::testing::sign_release;
using korvel::testing::sign_release_of;

constexpr const char* kRunning = "0.1.23-rc.7";

class UpdateE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    fs::create_directories(dir / "inst");
    fs::copy_file(KORVEL_TESTKEY_BINARY, exe);
    original = read_file(exe);
    sign_in();
  }
  test_util::Captured update(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{exe.string(), "--config-dir",          paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string(), "update"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return test_util::run_program_binary(argv, {"PATH=/usr/bin:/bin"});
  }
  void publish(const std::string& version, const std::string& payload, const std::string& sig,
               bool tampered = false) {
    cloud.control(
        "POST", "/__fake/release",
        {{"version", version}, {"payload", payload}, {"signature", sig}, {"tampered", tampered}});
  }
  // A stand-in release: answers --version with `version`, and leaves a mark
  // whenever it runs at all.
  std::string release_script(const std::string& version, int exit_code = 0) {
    return "#!/bin/sh\necho ran >> \"" + (dir / "ran").string() + "\"\necho \"korvel " + version +
           "\"\nexit " + std::to_string(exit_code) + "\n";
  }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "inst"))
      names.push_back(e.path().filename().string());
    return names;
  }

  // A first runner, which installs and starts the service on `program`; the
  // daemon then reaches the cloud, as a restart waits for.
  void add_first_runner(const std::string& program) {
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    fs::path agent = dir / "bin" / "codex";
    korvel::testing::write_file(agent, "#!/bin/sh\necho 1.0\n");
    ::chmod(agent.c_str(), 0755);
    std::vector<std::string> argv{program,
                                  "--config-dir",
                                  paths.config_dir.string(),
                                  "--data-dir",
                                  paths.data_dir.string(),
                                  "runner",
                                  "add",
                                  "--project",
                                  "ENG",
                                  "--name",
                                  "bot",
                                  "--working-dir",
                                  (dir / "w").string()};
    auto added = test_util::run_program_binary(
        argv,
        {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "KORVEL_SERVICE_BACKEND=direct"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  test_util::Captured update_and_restart() {
    std::vector<std::string> argv{exe.string(), "--config-dir",          paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string(), "update",
                                  "--restart"};
    return test_util::run_program_binary(argv, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                                "KORVEL_SERVICE_BACKEND=direct"});
  }

  fs::path exe = dir / "inst" / "korvel";
  std::string original;
};

// An HTTP server of the test's own on 127.0.0.1, for replies the fake cloud
// does not make: a feed far larger than a feed needs, a download that never
// ends. Each request gets the reply that `reply(path)` writes to the socket
// (after the head it may send forever: writing stops once the peer is gone).
class OwnServer {
 public:
  explicit OwnServer(std::function<void(int fd, const std::string& path)> reply)
      : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OwnServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends all of `bytes`; false once the peer has gone.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = head.find(' ');
      const std::string path =
          sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      reply_(fd, path);
      ::close(fd);
    }
  }
  std::function<void(int, const std::string&)> reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Writes a reply's head; `length` 0 sends none (the body ends with the connection).
bool send_head(int fd, const char* type, std::size_t length) {
  std::string head =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nConnection: close\r\n";
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  return OwnServer::send_all(fd, head + "\r\n");
}

// Sends `body` followed by `pad` bytes of 'x' and then `tail`, in pieces.
void send_padded(int fd, const std::string& body, std::size_t pad, const std::string& tail) {
  if (!OwnServer::send_all(fd, body)) return;
  const std::string chunk(64 * 1024, 'x');
  for (; pad >= chunk.size(); pad -= chunk.size())
    if (!OwnServer::send_all(fd, chunk)) return;
  (void)OwnServer::send_all(fd, std::string(pad, 'x') + tail);
}

// The feed's usual reply (a valid release, but for a download the test
// serves itself), or one that is a valid document of `size` bytes.
void send_feed(int fd, const std::string& base, std::size_t size) {
  const std::string release =
      nlohmann::json{{"version", "0.1.24"},
                     {"url", base + "/download"},
                     {"signature", "untrusted comment: x\nRWQ=\ntrusted comment: x\nRWQ=\n"}}
          .dump();
  if (size == 0) {
    if (send_head(fd, "application/json", release.size())) (void)OwnServer::send_all(fd, release);
    return;
  }
  const std::string open = release.substr(0, release.size() - 1) + ",\"pad\":\"";
  if (!send_head(fd, "application/json", size)) return;
  send_padded(fd, open, size - open.size() - 2, "\"}");
}

// Neither a feed far larger than a feed needs nor a download without end is
// held whole: each is cut off at its cap, and nothing is installed.
TEST_F(UpdateE2E, AFeedOrADownloadPastItsCapIsRefusedAndNothingIsInstalled) {
  struct Case {
    const char* name;
    std::size_t feed_size;  // 0: the usual feed, and a download without end
    std::vector<std::string> chain;
  } cases[] = {
      {"a feed of 2 MiB", 2u << 20, {"checking the release feed for a newer korvel"}},
      {"a download without end", 0, {"downloading and installing the new korvel executable"}},
  };
  for (const Case& c : cases) {
    std::string base;
    OwnServer server([&](int fd, const std::string& path) {
      if (path.starts_with("/api/v1/runner/releases/latest/"))
        return send_feed(fd, base, c.feed_size);
      if (!send_head(fd, "application/octet-stream", 0)) return;
      const std::string chunk(64 * 1024, 'k');
      while (OwnServer::send_all(fd, chunk)) {
      }
    });
    base = server.url();
    ASSERT_TRUE(config::save_config(paths, config::new_config(base)).ok());
    auto refused = update();
    EXPECT_EQ(refused.status, 1) << c.name << "\n" << refused.err;
    const std::string report = error_lines(refused.err);
    EXPECT_TRUE(report.starts_with("Error: " + c.chain[0])) << c.name << "\n" << report;
    const std::size_t cap = c.feed_size > 0 ? 1u << 20 : 64u << 20;
    EXPECT_NE(
        report.find("response body is larger than the limit of " + std::to_string(cap) + " bytes"),
        std::string::npos)
        << c.name << "\n"
        << report;
    EXPECT_TRUE(same_text(read_file(exe), original)) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.name;
  }
}

// Ctrl+C or SIGTERM during a slow download ends the update and takes the
// partial file with it; what a kill -9 left there is gone after the next
// update, even one that finds nothing newer.
TEST_F(UpdateE2E, AnInterruptedDownloadLeavesNothingBesideTheProgram) {
  std::string base;
  std::atomic<bool> newer{true};
  OwnServer server([&](int fd, const std::string& path) {
    if (path.starts_with("/api/v1/runner/releases/latest/")) {
      if (newer) return send_feed(fd, base, 0);
      (void)OwnServer::send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      return;
    }
    // Slow, and without end: a piece now and then for as long as the peer reads.
    if (!send_head(fd, "application/octet-stream", 0)) return;
    const std::string chunk(16 * 1024, 'k');
    while (OwnServer::send_all(fd, chunk)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  base = server.url();
  ASSERT_TRUE(config::save_config(paths, config::new_config(base)).ok());
  auto partial = [&] {
    for (const auto& name : folder())
      if (name.ends_with(".part") && fs::file_size(dir / "inst" / name) > 0) return true;
    return false;
  };
  struct Case {
    int sig;
    const char* expected;  // the error's cause; none for a kill, which leaves the file
  } cases[] = {
      {SIGINT, "interrupted by SIGINT; the partial download was removed and nothing was installed"},
      {SIGTERM,
       "interrupted by SIGTERM; the partial download was removed and nothing was installed"},
      {SIGKILL, nullptr},
  };
  for (const Case& c : cases) {
    const pid_t updating = korvel::testing::start_program(korvel::testing::ProgramStart{
        .argv = {exe.string(), "--config-dir", paths.config_dir.string(), "--data-dir",
                 paths.data_dir.string(), "update"},
        .set_env = {{"PATH", "/usr/bin:/bin"}},
        .stdin_file = "/dev/null",
        .stdout_file = dir / "update.out",
        .stderr_file = dir / "update.err"});
    bool downloading = false;
    for (int i = 0; i < 1500 && !(downloading = partial()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(updating, c.sig);
    int status = 0;
    ::waitpid(updating, &status, 0);
    ASSERT_TRUE(downloading) << "signal " << c.sig << ": no download began\n"
                             << read_file(dir / "update.err");
    if (c.expected) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.sig << ": " << status;
      EXPECT_EQ(error_lines(read_file(dir / "update.err")),
                report_of({"downloading and installing the new korvel executable",
                           "GET " + base + "/download", c.expected}));
      EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.sig;
    } else {
      EXPECT_TRUE(partial());
    }
    EXPECT_TRUE(same_text(read_file(exe), original)) << c.sig;
  }
  newer = false;
  auto next = update();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
}

// A version the feed names that is not one is a broken feed, not "the latest".
TEST_F(UpdateE2E, AFeedVersionThatIsNotOneIsAnError) {
  std::string next = release_script("0.1.99");
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "release"},
                 {"always", true},
                 {"fault",
                  {{"status", 200},
                   {"body", nlohmann::json{{"version", "v-banana"},
                                           {"url", cloud.url() + "/x"},
                                           {"signature", sign_release_of(next, "0.1.99")}}
                                .dump()}}}});
  for (auto flags : {std::vector<std::string>{}, {"--check"}}) {
    auto refused = update(flags);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(error_lines(refused.err),
              report_of({"checking the release feed for a newer korvel",
                         "the release feed names the version \"v-banana\", which is not a "
                         "version"}));
  }
  EXPECT_TRUE(same_text(read_file(exe), original));
}

// A feed that answers with something other than a release says what it was:
// a redirect names where it leads, and an empty body leaves no empty tail.
TEST_F(UpdateE2E, AFeedReplyThatIsNoReleaseIsNamed) {
  struct Case {
    int status;
    std::vector<std::vector<std::string>> headers;
    std::string body;
    std::string cause;
  } cases[] = {
      {302, {{"Location", "https://elsewhere.example/feed"}}, "",
       "HTTP 302: a redirect to https://elsewhere.example/feed, which an update does not follow"},
      {301, {}, "", "HTTP 301: a redirect that names no address"},
      {503, {}, "", "HTTP 503"},
      {500, {}, "down for a while", "HTTP 500: down for a while"},
  };
  for (const Case& c : cases) {
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "release"},
                   {"always", true},
                   {"fault", {{"status", c.status}, {"body", c.body}, {"headers", c.headers}}}});
    auto refused = update({"--check"});
    EXPECT_EQ(refused.status, 1) << c.cause;
    EXPECT_EQ(error_lines(refused.err),
              report_of({"checking the release feed for a newer korvel", c.cause}));
  }
}

TEST_F(UpdateE2E, NothingNewer) {
  auto none = update();
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            std::string("korvel is already on the latest version (v") + kRunning + ").\n");
  EXPECT_TRUE(fs::exists(paths.data_dir / ".update.lock"));
  // An older release is not newer.
  std::string old = release_script("0.1.22");
  publish("0.1.22", old, sign_release_of(old, "0.1.22"));
  EXPECT_EQ(update().out, none.out);
  EXPECT_TRUE(same_text(read_file(exe), original));
}

TEST_F(UpdateE2E, ACleartextDownloadAddressIsRefusedInItsOwnWords) {
  std::string next = release_script("0.1.99");
  publish("0.1.99", next, sign_release_of(next, "0.1.99"));
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "release"},
                 {"fault",
                  {{"status", 200},
                   {"body", nlohmann::json{{"version", "0.1.99"},
                                           {"url", "http://downloads.example/korvel"},
                                           {"signature", sign_release_of(next, "0.1.99")}}
                                .dump()}}}});
  auto refused = update();
  EXPECT_EQ(refused.status, 1);
  const std::string report = error_lines(refused.err);
  EXPECT_NE(report.find("refusing the download address http://downloads.example/korvel"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("a release is downloaded only over https://"), std::string::npos) << report;
  EXPECT_EQ(report.find("credentials"), std::string::npos) << report;
  EXPECT_TRUE(same_text(read_file(exe), original));
}

TEST_F(UpdateE2E, CheckOnlyReports) {
  std::string payload = release_script("0.1.24");
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  for (auto flags : {std::vector<std::string>{"--check"}, {"--check", "--restart"}}) {
    auto check = update(flags);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, std::string("update available: v0.1.24 (running v") + kRunning +
                             "). run `korvel update --restart` to install and apply now, or "
                             "`korvel update` to install without restarting.\n");
  }
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(fs::exists(paths.data_dir / ".update.lock"));
}

TEST_F(UpdateE2E, InstallsTheSignedRelease) {
  std::string payload = release_script("0.1.24");
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto installed = update();
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            std::string("installed v0.1.24 (was v") + kRunning +
                ").\nrun `korvel restart` to apply now, or let the next reboot/service restart "
                "pick it up (the running daemon is still on v" +
                kRunning + ").\n");
  EXPECT_TRUE(same_text(read_file(exe), payload));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
  // The update run the new program twice: before and after the swap.
  EXPECT_EQ(read_file(dir / "ran"), "ran\nran\n");
}

TEST_F(UpdateE2E, NeverRunsOrInstallsWhatFailsTheSignature) {
  std::string payload = release_script("0.1.24");
  std::string other_key_sig = [&] {
    korvel::testing::SignOptions o;
    // A key pair that is not the trusted one, with the trusted key's id.
    o.secret_key =
        "xbgU7YIQH+Y/a4yDGNArDAyYlv3J4KJlVEGUmTRF1BmhAdHqsDTSWjj3EbNLwA4CGwKM019IWqdZqMYfFdf85g==";
    return sign_release_of(payload, "0.1.24", o);
  }();
  struct Case {
    const char* name;
    std::string signature;
    bool tampered;
    std::string cause;
  } cases[] = {
      {"tampered download", sign_release_of(payload, "0.1.24"), true,
       "signature does not match the file"},
      // A validly signed build of another release cannot pass for the announced one.
      {"signed as another version", sign_release_of(payload, "0.1.23"), false,
       "the signature is for korvel 0.1.23 (" + std::string(korvel::testing::kReleaseTarget) +
           "), not for the announced 0.1.24 (" + std::string(korvel::testing::kReleaseTarget) +
           ")"},
      {"signed without naming a release", sign_release(payload), false,
       "the signature does not name the release it is for"},
      {"signed by another key", other_key_sig, false, "signature does not match the file"},
      {"no signature", "", false, "malformed signature file"},
  };
  for (const auto& c : cases) {
    publish("0.1.24", payload, c.signature, c.tampered);
    auto refused = update();
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(error_lines(refused.err),
              report_of({"the download of korvel 0.1.24 failed its signature check; nothing was "
                         "installed",
                         c.cause}))
        << c.name;
    EXPECT_TRUE(same_text(read_file(exe), original)) << c.name;
    EXPECT_FALSE(fs::exists(dir / "ran")) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.name;
  }
}

TEST_F(UpdateE2E, AReleaseThatDoesNotStartLeavesTheOldOneInPlace) {
  struct Case {
    const char* name;
    std::string payload;
    const char* cause;
  } cases[] = {
      {"exits non-zero", release_script("0.1.24", 3), "`--version` ended with exit code 3"},
      {"another version", release_script("0.1.99"),
       "it reports \"korvel 0.1.99\" instead of version 0.1.24"},
      {"a version that only begins the same", release_script("0.1.240"),
       "it reports \"korvel 0.1.240\" instead of version 0.1.24"},
  };
  for (const auto& c : cases) {
    publish("0.1.24", c.payload, sign_release_of(c.payload, "0.1.24"));
    auto refused = update();
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(error_lines(refused.err),
              report_of({"downloading and installing the new korvel executable",
                         "the downloaded korvel does not start", c.cause}))
        << c.name;
    EXPECT_TRUE(same_text(read_file(exe), original)) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.name;
  }
}

TEST_F(UpdateE2E, AReleaseThatFailsInPlaceIsSwappedBack) {
  // Starts once (beside the old executable), fails the second time (in place).
  std::string payload = "#!/bin/sh\nm=\"" + (dir / "ran").string() +
                        "\"\nif [ -f \"$m\" ]; then exit 1; fi\necho ran > \"$m\"\necho \"korvel "
                        "0.1.24\"\n";
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto refused = update();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      error_lines(refused.err),
      report_of({"downloading and installing the new korvel executable",
                 "the former executable was put back", "the new korvel does not start in place",
                 "`--version` ended with exit code 1"}));
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
}

// A release that answers `--version` but whose daemon never comes up: the
// former executable is kept through the restart and put back, and the daemon
// runs on it again.
TEST_F(UpdateE2E, ARestartWhoseNewDaemonNeverAnswersPutsTheFormerOneBack) {
  add_first_runner(exe.string());
  std::string payload =
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"korvel 0.1.24\"; exit 0; fi\n"
      "exit 1\n";
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto updated = update_and_restart();
  EXPECT_EQ(updated.status, 1) << updated.out << updated.err;
  std::string report = error_lines(updated.err);
  EXPECT_TRUE(
      report.starts_with("Error: no daemon came up on korvel v0.1.24: runner failed to come up"))
      << updated.err;
  EXPECT_NE(report.find("the former executable was put back at " + exe.string() +
                        "; the daemon runs on it again (bot — connected to " + cloud.url() + ")"),
            std::string::npos)
      << updated.err;
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
}

// The service was installed from another executable: the restart brings that
// one up, and the command says so instead of claiming the new binary runs.
TEST_F(UpdateE2E, ARestartOfAServiceThatRunsAnotherExecutableSaysSo) {
  add_first_runner(KORVEL_BINARY);
  std::string payload = release_script("0.1.24");
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto updated = update_and_restart();
  EXPECT_EQ(updated.status, 1) << updated.out << updated.err;
  std::string report = error_lines(updated.err);
  EXPECT_TRUE(report.starts_with("Error: the daemon was restarted, but it runs ")) << updated.err;
  EXPECT_NE(report.find(fs::canonical(KORVEL_BINARY).string() + ", not the new v0.1.24 at " +
                        exe.string() + " — the service starts another executable; run `" +
                        exe.string() + " install` to point it at this one, then `korvel restart`"),
            std::string::npos)
      << updated.err;
  EXPECT_EQ(updated.out.find("daemon restarted on the new binary"), std::string::npos)
      << updated.out;
  EXPECT_TRUE(same_text(read_file(exe), payload));
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
}

}  // namespace update_e2e_t
}  // namespace korvel::cli::e2e
