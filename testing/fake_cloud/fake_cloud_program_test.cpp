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
  Program() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(KORVEL_FAKE_CLOUD_PROGRAM, KORVEL_FAKE_CLOUD_PROGRAM, "--poll-hold-ms", "100",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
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

  ASSERT_TRUE(c.Post("/__fake/faults", R"({"endpoint":"health","fault":{"status":503}})",
                     "application/json"));
  EXPECT_EQ(c.Get("/api/v1/runner/health/")->status, 503);
  EXPECT_EQ(c.Get("/api/v1/runner/health/")->status, 200);

  Json log = Json::parse(c.Get("/__fake/requests")->body);
  ASSERT_EQ(log.size(), 3u);  // control requests are not logged
  EXPECT_EQ(log[0]["endpoint"], "runner_refresh");
  EXPECT_EQ(log[1]["faulted"], true);

  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace fake_cloud_program_test
}  // namespace korvel::fake_cloud_test
