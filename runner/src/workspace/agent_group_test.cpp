#include "workspace/agent_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvel::workspace {
namespace {

// A leader of its own group, stopped by a signal only.
pid_t start_group_leader() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

bool reaped_within(pid_t pid, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AgentGroup, OnlyTheRecordedGroupIsStopped) {
  pid_t leader = start_group_leader();
  std::optional<std::uint64_t> started;
  for (int i = 0; i < 500 && !started; ++i) {
    if (::getpgid(leader) == leader) started = process_start_ticks(leader);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started.has_value());
  // Same number, other start: a group that took the number later.
  EXPECT_FALSE(stop_recorded_agent_group(leader, *started + 1));
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), 0) << "an unrelated group was stopped";
  EXPECT_FALSE(stop_recorded_agent_group(::getpgrp(), 0)) << "never our own group";
  EXPECT_TRUE(stop_recorded_agent_group(leader, *started));
  EXPECT_TRUE(reaped_within(leader, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace korvel::workspace
