// Marking a test the Windows build cannot run: one that checks what only Linux
// does, or that needs a facility the Windows platform layer still answers with
// "not supported on Windows yet". There it is reported skipped, with the
// reason; on Linux the mark does nothing.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define KORVEL_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
// A test of what Windows does and wine does not: it runs on Windows itself.
#define KORVEL_SKIP_UNDER_WINE(reason) \
  if (::korvel::testing::under_wine()) GTEST_SKIP() << (reason)
#else
#define KORVEL_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#define KORVEL_SKIP_UNDER_WINE(reason) static_cast<void>(0)
#endif

namespace korvel::testing {
#ifdef _WIN32
// Whether this program runs under wine (child_process_win.cpp).
bool under_wine();
#endif
}  // namespace korvel::testing

namespace korvel::testing::windows_gap {

// Linux behaviour.
inline constexpr const char* kBytePaths =
    "Linux names are bytes; a Windows name is UTF-16, never ill-formed text";
inline constexpr const char* kFifo = "makes a FIFO and reads /dev/zero, which Windows has not got";
inline constexpr const char* kSymlinks = "makes symbolic links, which this Windows build cannot";
inline constexpr const char* kFileModes =
    "checks Unix permission bits; a Windows file's access is its security descriptor";
inline constexpr const char* kSocketFile =
    "checks the channel's Unix socket file; on Windows the channel is a named pipe, with "
    "tests of its own";
inline constexpr const char* kSignals =
    "checks what a POSIX signal does (SIGTERM ignored or answered, SIGKILL after a grace, a "
    "signal in the exit); Windows ends a process only by terminating it";
inline constexpr const char* kShell =
    "runs its agent as a /bin/sh script, which Windows has not got (the fake agents stand in "
    "there)";
inline constexpr const char* kProcessGroups =
    "checks the agent's process group; on Windows the agent and what it starts share a job";
inline constexpr const char* kRemovedWorkingFolder =
    "removes the folder the process works in, which Windows refuses while it is in use";
inline constexpr const char* kFileSizeLimit =
    "makes a write fail part way through a process's file-size limit (RLIMIT_FSIZE), which "
    "Windows has not got";
inline constexpr const char* kMounts =
    "mounts a full or a read-only file system over a folder, which needs Linux's mounts";
inline constexpr const char* kPosixShell =
    "needs a POSIX shell (a setup command or hook in sh, git's shell-script commands), which "
    "the tests' sh peer is not";

// What wine does not do as Windows does.
inline constexpr const char* kWineFirstPipeInstance =
    "needs a second first instance of a named pipe refused (FILE_FLAG_FIRST_PIPE_INSTANCE), "
    "which wine allows: there the instance lock alone keeps one daemon";

// Tests whose harness is still Linux's alone.
inline constexpr const char* kProcesses =
    "forks the test process to play a second process, which Windows cannot: such a test is "
    "still to be given a child role (testing/support/child_role.h)";

// What the Windows platform layer has not built yet.
inline constexpr const char* kTlsServer =
    "serves TLS from the test binary, which needs cpp-httplib's OpenSSL half: the Windows build "
    "has none (and wine's Schannel accepts an untrusted certificate, so the refusal cannot be "
    "shown there)";

}  // namespace korvel::testing::windows_gap
