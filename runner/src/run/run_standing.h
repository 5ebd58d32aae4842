// What this runner knows of a run when the cloud hands it out (again): the one
// place every path asks, so that an assignment, a cancel, the stop's drain and
// the start's recovery all give the same answer.
//
//   RunStanding s = run_standing(runner_dir, run_id, endings.get(), in_flight);
//   if (s.kind == RunStanding::Kind::Unknown) start_run(...);
//
// The rule: a redelivery of a run that ended here means the cloud has not
// heard its ending, so the runner always posts one: from the ending record,
// from memory (also the very post the cloud took, when it took it from this
// daemon), or rebuilt from the history's footer or the runs index.
// Silence is never the answer to a redelivery of an ended run.
#pragma once

#include <filesystem>
#include <optional>

#include "state/run_endings.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::run {

struct RunStanding {
  enum class Kind {
    InFlight,         // this runner's current run
    Ended,            // its ending is kept (in memory or recorded), or was taken
    EndedFooterOnly,  // only its history or the runs index says it ended
    Unknown,          // nothing here says it ran
  };
  Kind kind = Kind::Unknown;
  // Ended: the kept ending, or the one the cloud took; EndedFooterOnly: the
  // one rebuilt from the footer.
  std::optional<state::RunEnding> ending;
};

// Blocking (reads the run's record, history and the runs index). A damaged
// ending record is set aside, with its warning, and the ending rebuilt.
RunStanding run_standing(const std::filesystem::path& runner_dir, const util::Uuid& run_id,
                         const state::RunEndings* endings,
                         const std::optional<util::Uuid>& in_flight);

// The run's ending as its history's last attempt closed it (its footer, or a
// "cancelled" line), else as the runs index has it; under the ending's own key
// (state::run_ending_key), so a rebuilt ending the cloud has had already is
// the same post again. None when neither says the run ended. Blocking.
std::optional<state::RunEnding> rebuild_run_ending(const std::filesystem::path& runner_dir,
                                                   const util::Uuid& run_id);

// When the run's history says its last attempt ended (its footer, or a
// "cancelled" line); none when it does not say so. The run writes that before
// it keeps its ending, so it is the first sign that the run's own ending is
// on its way. Blocking.
std::optional<util::Timestamp> run_history_ended_at(const std::filesystem::path& runner_dir,
                                                    const util::Uuid& run_id);

}  // namespace korvel::run
