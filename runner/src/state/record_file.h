// A small set of records kept in one file of a runner's folder, each under a
// key and rewritten whole (atomically) at every change, so that what a daemon
// admitted survives its being killed and the next start can close it.
//
//   RecordFile open(runner_dir / "chat_turns.json");
//   open.put(session_id, {{"message_id", ...}});   // before the side effect
//   ...
//   open.remove(session_id);                        // once the cloud has the ending
//
// Every call is blocking and small; calls for one file are serialised across
// the process's threads. A missing file holds nothing; a file that cannot be
// read as records is reported, never overwritten by put (its records would
// be lost).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "util/result.h"

namespace korvel::state {

class RecordFile {
 public:
  explicit RecordFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  using Records = std::map<std::string, nlohmann::json>;
  // `prune`, when given, may drop or change records after the put, before
  // the file is written (a bound on what piles up).
  Status put(const std::string& key, nlohmann::json record,
             const std::function<void(Records&)>& prune = {}) const;
  // A key that is not there is no error; with `only_if`, a record it refuses
  // stays.
  Status remove(const std::string& key,
                const std::function<bool(const nlohmann::json&)>& only_if = {}) const;
  Result<std::map<std::string, nlohmann::json>> load() const;
  // Reads, lets `change` add, drop or change records, and writes the file
  // back (nothing is written when `change` returns false).
  Status update(const std::function<bool(Records&)>& change) const;

 private:
  std::filesystem::path file_;
};

}  // namespace korvel::state
