// The standalone fake_cloud program as a child process, for end-to-end tests
// that run korvel against it: started with its base URL read from its first
// line of output, driven through its /__fake/ control endpoints, killed when
// the object goes away.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <exception>
#include <string>
#include <vector>

#include "testing/support/program_start.h"

namespace korvel::testing {

class FakeCloudProcess {
 public:
  // `program` is the fake_cloud executable; `args` are its options.
  explicit FakeCloudProcess(const std::string& program, std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{program, "--poll-hold-ms", "100"};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
      pid_ = start_program({.argv = std::move(argv), .stdout_fd = fds[1]});
    } catch (const std::exception&) {
      pid_ = -1;  // url() stays empty: the test sees the program did not start
    }
    ::close(fds[1]);
    out_ = fds[0];
    url_ = first_line();
  }
  ~FakeCloudProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  FakeCloudProcess(const FakeCloudProcess&) = delete;
  FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

  // "http://127.0.0.1:<port>", empty when the program did not start.
  const std::string& url() const { return url_; }
  // The program's process, for a test that stops and continues it (a hung
  // cloud); -1 when it did not start.
  pid_t pid() const { return pid_; }

  // One control call; the reply body parsed (null when it is not JSON or no
  // reply came).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    httplib::Client c(url_);
    c.set_read_timeout(10, 0);
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Post(path, body.dump(), "application/json");
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // The recorded requests to one endpoint (endpoint_name() form), in order.
  nlohmann::json requests(const std::string& endpoint) const {
    return control("GET", "/__fake/requests?endpoint=" + endpoint);
  }

 private:
  std::string first_line() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char ch;
      if (::read(out_, &ch, 1) != 1) return "";
      line.push_back(ch);
    }
    line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

}  // namespace korvel::testing
