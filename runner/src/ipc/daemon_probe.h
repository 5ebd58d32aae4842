// Whether a process id names the daemon of a data folder.
//
// A pid file outlives its daemon (a crash, kill -9, a reboot) and its number is
// then handed to some other process, often one that leads a session just as a
// detached daemon does. Nothing is signalled, adopted or reported as the
// daemon on a number alone: a pid counts as the daemon of the folders whose IPC
// endpoint is `endpoint` (data folder/runtime/korvel.sock) only when
//  - it holds their instance lock and the instance record names it, or
//  - it runs `korvel … __run` over the same data folder (one just started
//    that has not taken the lock yet).
// Both are read from /proc, so a process of another user never counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::ipc {

// The daemon that holds the instance lock of the folders now, by the pid its
// record names; nothing when no daemon holds it (or the record names another).
std::optional<long> locked_daemon_pid(const std::filesystem::path& endpoint);

// Whether `pid` is the daemon of the folders, by the rules above.
bool is_folder_daemon(const std::filesystem::path& endpoint, long pid);

// "another korvel daemon (pid N) already serves these folders (DATA); stop it
// first": what a daemon that finds the folders taken says, and what a start
// that finds them taken says of it.
std::string folders_taken_text(std::optional<long> holder, const std::filesystem::path& endpoint);

}  // namespace korvel::ipc
