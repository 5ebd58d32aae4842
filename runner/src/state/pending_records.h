// Durable records of what the cloud handed to a runner (an admitted run, a
// chat turn) until the cloud has heard how it ended. One small file per item
// in a folder of the runner's, written before the item's first side effect,
// so that a daemon killed at any point leaves the next one the item to close
// and report; removed once the cloud has confirmed the ending. Every record
// that a start finds was cut short by a daemon's end or still waits for its
// report to be confirmed.
//
//   PendingRecords runs(runner_dir / "pending" / "runs");
//   runs.put({run_id, "admitted"});        // before the lease, the clone, ...
//   ...                                    // the run ends
//   runs.remove(run_id);
//
// All calls block (small files; put() syncs) and never throw; they are safe
// from several threads for different ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

struct PendingRecord {
  util::Uuid id;
  std::string state;  // the owner's word for where the item stands
  std::string data;   // the owner's own text (empty when it needs none)
  bool operator==(const PendingRecord&) const = default;
};

class PendingRecords {
 public:
  explicit PendingRecords(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // Creates the folder when missing; replaces the item's record atomically.
  Status put(const PendingRecord& record) const;
  // Nothing when there is no record.
  void remove(const util::Uuid& id) const;
  std::optional<PendingRecord> get(const util::Uuid& id) const;
  // Every readable record, in id order; a file that cannot be read is left
  // where it is and skipped.
  std::vector<PendingRecord> list() const;
  // The item's file, whether or not it is there.
  std::filesystem::path file_of(const util::Uuid& id) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace korvel::state
