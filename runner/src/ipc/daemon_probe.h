// Whether a process id names the daemon of a data folder.
//
// A pid file outlives its daemon (a crash, kill -9, a reboot) and its number is
// then handed to some other process, often one that leads a session just as a
// detached daemon does. Nothing is signalled, adopted or reported as the
// daemon on a number alone: a pid counts as the daemon of the folders whose IPC
// endpoint is `endpoint` (data folder/runtime/korvel.sock) only while it holds
// their instance lock and the instance record names it. (A daemon the service
// started a moment ago, before it took the lock, is known to the service by
// the identity it recorded at the start; what a process runs, its command
// line or environment, is never taken as a sign: right after exec both can
// read empty, and any process can claim them.) Read from /proc, so a process
// of another user never counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::ipc {

// The daemon that holds the instance lock of the folders now, by the pid its
// record names; nothing when no daemon holds it (or the record names another).
std::optional<long> locked_daemon_pid(const std::filesystem::path& endpoint);

// "another korvel daemon (pid N) already serves these folders (DATA); stop it
// first": what a daemon that finds the folders taken says, and what a start
// that finds them taken says of it. With no holder known (a pid the record
// names that does not hold the lock is none), "another korvel daemon
// (starting)".
std::string folders_taken_text(std::optional<long> holder, const std::filesystem::path& endpoint);

}  // namespace korvel::ipc
