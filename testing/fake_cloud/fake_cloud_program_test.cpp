// The standalone fake_cloud program: it announces its URL, serves the cloud API and is
// driven through its /__fake/ control endpoints.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace korvel::fake_cloud_test {
namespace fake_cloud_program_test {

using Json = nlohmann::json;

// The program as a child process with its standard output on a pipe.
class Program {
 public:
  // When pipe fails, the constructor returns with pid_ and out_ still -1, so started() is false
  // and the destructor has nothing to kill or close.
  Program() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe's write end becomes the child's standard output; both original descriptors are
      // then closed, so the new program holds the pipe through descriptor 1 alone.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(KORVEL_FAKE_CLOUD_PROGRAM, KORVEL_FAKE_CLOUD_PROGRAM, "--poll-hold-ms", "100",
            static_cast<char*>(nullptr));
      // Reached when execl fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the test process.
      _exit(127);
    }
    // The parent gives up its write end; otherwise the pipe would not report end of file when the
    // child dies, and first_line() would sit out its timeout instead of returning at once.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    // The pid_ > 0 test matters because kill with -1 would signal every process the user may
    // signal. After terminate() the child is already reaped, and its number could belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The first line of standard output, waiting at most ten seconds.
  std::string first_line() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      // poll is called anew for each byte. A child that has exited also makes poll return, after
      // which read gives 0 and the result is an empty string.
      if (::poll(&p, 1, 10000) <= 0) return "";
      char c;
      if (read(out_, &c, 1) != 1) return "";
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

  // Sends SIGTERM and returns the exit status, -1 when it did not exit normally.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // True as soon as the fork worked; a program that could not be executed shows up later, as an
  // empty first_line().
  bool started() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

TEST(FakeCloudProgram, ServesTheApiAndItsControlEndpoints) {
  Program program;
  ASSERT_TRUE(program.started());
  std::string url = program.first_line();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  httplib::Client c(url);
  c.set_read_timeout(10, 0);
  auto added = c.Post("/__fake/runners", R"({"name":"e2e"})", "application/json");
  ASSERT_TRUE(added);
  Json creds = Json::parse(added->body);
  EXPECT_EQ(creds["runner_name"], "e2e");
  std::string id = creds["runner_id"];

  auto refreshed =
      c.Post("/api/v1/runner/runners/" + id + "/refresh/",
             {{"Authorization", "Bearer " + creds["refresh_token"].get<std::string>()}}, "{}",
             "application/json");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200);
  EXPECT_EQ(Json::parse(c.Get("/__fake/runners/" + id)->body)["refreshes"], 1);

  // The fault is queued for one request: the first health call takes it and gets 503, the second
  // is answered normally with 200.
  ASSERT_TRUE(c.Post("/__fake/faults", R"({"endpoint":"health","fault":{"status":503}})",
                     "application/json"));
  EXPECT_EQ(c.Get("/api/v1/runner/health/")->status, 503);
  EXPECT_EQ(c.Get("/api/v1/runner/health/")->status, 200);

  Json log = Json::parse(c.Get("/__fake/requests")->body);
  // The three entries are the refresh and the two health calls, so log[1] is the one that met the
  // fault.
  ASSERT_EQ(log.size(), 3u);  // control requests are not logged
  EXPECT_EQ(log[0]["endpoint"], "runner_refresh");
  EXPECT_EQ(log[1]["faulted"], true);

  // Exit status 0 shows that the program handles SIGTERM and leaves normally; death by the signal
  // itself would make terminate() return -1.
  EXPECT_EQ(program.terminate(), 0);
}

// The controls a login test needs: a code that waits for a decision, the decision, and
// the request log read back filtered by endpoint.
TEST(FakeCloudProgram, DeviceLoginIsDecidedThroughTheControlApi) {
  Program program;
  ASSERT_TRUE(program.started());
  httplib::Client c(program.first_line());
  c.set_read_timeout(10, 0);
  const char* kJson = "application/json";
  // Without auto approval the code stays pending until the control call decides it, and without
  // interval enforcement the two token polls below may follow each other immediately.
  ASSERT_EQ(
      c.Post("/__fake/device-login", R"({"auto_approve":false,"enforce_interval":false})", kJson)
          ->status,
      200);
  Json started = Json::parse(c.Post("/api/v1/auth/device/start/", "{}", kJson)->body);
  std::string poll = Json{{"device_code", started["device_code"]}}.dump();
  EXPECT_EQ(Json::parse(c.Post("/api/v1/auth/device/token/", poll, kJson)->body)["error"],
            "authorization_pending");

  Json codes = Json::parse(c.Get("/__fake/device-codes")->body);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]["user_code"], started["user_code"]);
  EXPECT_EQ(codes[0]["decision"], "pending");
  std::string user_code = started["user_code"];
  ASSERT_EQ(c.Post("/__fake/device-codes/" + user_code + "/approve",
                   R"({"user_email":"e2e@example.com"})", kJson)
                ->status,
            200);
  EXPECT_EQ(c.Post("/__fake/device-codes/nope/deny", "{}", kJson)->status, 404);
  // The refused decision for the unknown code "nope" has left this code approved.
  auto approved = c.Post("/api/v1/auth/device/token/", poll, kJson);
  EXPECT_EQ(approved->status, 200);
  EXPECT_EQ(Json::parse(approved->body)["user_email"], "e2e@example.com");

  Json polls = Json::parse(c.Get("/__fake/requests?endpoint=device_token")->body);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["method"], "POST");
  EXPECT_EQ(polls[0]["path"], "/api/v1/auth/device/token/");
  // The log holds the body as raw text inside a JSON string, so it takes a second parse to compare
  // the contents.
  EXPECT_EQ(Json::parse(polls[0]["body"].get<std::string>()), Json::parse(poll));
  bool has_type = false;
  for (const auto& h : polls[0]["headers"]) has_type |= h[0] == "Content-Type";
  EXPECT_TRUE(has_type);
  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace fake_cloud_program_test
}  // namespace korvel::fake_cloud_test
