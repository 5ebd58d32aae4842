// An exclusive, advisory, whole-file lock on a lock file (flock on Linux;
// LockFileEx over the whole range on Windows).
//
// Each FileLock opens the file itself, so the lock belongs to that open file:
// two FileLock objects exclude each other whether they live in two processes
// or in two threads of one process. The OS drops the lock when the object is
// destroyed or the process ends. The lock is not re-entrant: a second FileLock
// on the same file in the same thread waits for the first forever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "platform/native_file.h"
#include "util/result.h"

namespace korvel::platform {

class FileLock {
 public:
  // Opens `path` for reading and writing, creating it (mode 0600; on Windows
  // owner-only, shared for reading, writing and deletion) when missing; its
  // contents are never read or changed. Bare OS error on failure.
  static Result<FileLock> open(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock is granted, blocking the calling thread.
  Status lock();
  // Takes the lock if it is free right now: true when taken, false when another
  // holder has it.
  Result<bool> try_lock();
  // Releases the lock; the file stays open. Harmless when not held.
  void unlock();

  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(NativeFile file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}

  NativeFile file_ = kNoFile;
  bool held_ = false;
  std::filesystem::path path_;
};

// How async_lock polls: the first pause, doubled after every busy try up to `max`.
struct LockPolling {
  std::chrono::milliseconds initial{1};
  std::chrono::milliseconds max{50};
};

// Takes `lock` without blocking an event-loop thread: tries, and while another
// holder has the lock sleeps (async::sleep_for, so on the runtime's injectable
// clock) and tries again. Polling, because flock has no asynchronous form and a
// blocking flock on a worker thread could not be called off. Cancelling the
// wait (per-operation cancellation) unwinds as operation_aborted, like the
// runtime's own waits, and leaves the lock untaken. `lock` must outlive the wait.
boost::asio::awaitable<Status> async_lock(FileLock& lock, LockPolling polling = {});

}  // namespace korvel::platform
