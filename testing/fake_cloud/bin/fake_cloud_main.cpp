// fake_cloud: the in-process fake cloud as a program of its own, for end-to-end tests
// that run korvel as a child process. It prints its base URL as the first line of
// standard output, serves the /__fake/ control endpoints, and runs until SIGINT or
// SIGTERM.
//
//   fake_cloud [--host H] [--port N] [--threads N] [--long-poll-interval SECS]
//              [--poll-hold-ms MS] [--machine-poll-hold-ms MS] [--machine-token-prefix P]
//              [--server-headers 0|1]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/fake_cloud/fake_cloud.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "fake_cloud: %s\n", why);
  std::fprintf(stderr,
               "usage: fake_cloud [--host H] [--port N] [--threads N] [--long-poll-interval SECS]\n"
               "                  [--poll-hold-ms MS] [--machine-poll-hold-ms MS]\n"
               "                  [--machine-token-prefix P] [--server-headers 0|1]\n");
  return 2;
}

bool to_number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::testing::FakeCloudOptions options;
  options.control_api = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("every option takes a value");
    const char* value = argv[++i];
    long long n = 0;
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--machine-token-prefix") {
      options.machine_token_prefix = value;
    } else if (!to_number(value, n)) {
      return usage("expected a non-negative number");
    } else if (flag == "--port") {
      options.port = static_cast<int>(n);
    } else if (flag == "--threads") {
      options.threads = static_cast<std::size_t>(n);
    } else if (flag == "--long-poll-interval") {
      options.long_poll_interval_secs = static_cast<std::uint64_t>(n);
    } else if (flag == "--poll-hold-ms") {
      options.poll_hold = std::chrono::milliseconds(n);
    } else if (flag == "--machine-poll-hold-ms") {
      options.machine_poll_hold = std::chrono::milliseconds(n);
    } else if (flag == "--server-headers") {
      options.server_headers = n != 0;
    } else {
      return usage("unknown option");
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  korvel::testing::FakeCloud cloud(options);
  if (auto started = cloud.start(); !started.ok()) {
    std::fprintf(stderr, "fake_cloud: %s\n", started.error().full().c_str());
    return 1;
  }
  std::printf("%s\n", cloud.base_url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  cloud.stop();
  return 0;
}
