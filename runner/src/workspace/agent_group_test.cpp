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

// The leader reaped, its child still in the group: that child is what is
// left of the agent, and it is stopped (each member by itself, so the signal
// cannot reach a group that takes the number once they are gone).
TEST(AgentGroup, TheMembersOfAGroupWhoseLeaderIsReapedAreStopped) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    const pid_t member = ::fork();
    if (member == 0) {
      for (;;) ::pause();
    }
    (void)!::write(report[1], &member, sizeof member);
    ::_exit(0);
  }
  ::close(report[1]);
  ::setpgid(leader, leader);
  std::optional<std::uint64_t> started;
  for (int i = 0; i < 500 && !started; ++i) {
    if (::getpgid(leader) == leader) started = process_start_ticks(leader);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pid_t member = 0;
  ASSERT_EQ(::read(report[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(report[0]);
  ASSERT_TRUE(reaped_within(leader, std::chrono::seconds(30)));
  // It may have ended before its start time was read; then the member's is the earliest.
  if (!started) started = process_start_ticks(member);
  ASSERT_TRUE(started.has_value());
  // Started before the recorded leader: the group is not the recorded one.
  EXPECT_FALSE(stop_recorded_agent_group(leader, *started + 1000000));
  EXPECT_TRUE(process_start_ticks(member).has_value()) << "an unrecorded group was stopped";

  EXPECT_TRUE(stop_recorded_agent_group(leader, *started));
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !process_start_ticks(member);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the member of the group still runs";
  if (!gone) ::kill(member, SIGKILL);
}

}  // namespace
}  // namespace korvel::workspace
