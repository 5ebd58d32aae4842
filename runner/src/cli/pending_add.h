// A `korvel runner add` on its way, kept on disk: written before the cloud is
// asked to create the runner, and again with the cloud's answer before
// anything else is done with it, and removed once config.toml holds the
// runner (or the cloud's runner is gone again). A command ended at any moment
// leaves a record of what the cloud may hold for it: the next `runner add` of
// that name finishes it, and `runner remove` of that name removes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/replies.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

struct PendingAdd {
  std::filesystem::path file;
  std::optional<std::string> name;  // as asked; none when the cloud chooses
  std::string cloud_url;
  // The cloud's answer (with the runner's credentials) once it came.
  std::optional<cloud::EnrollResponse> reply;

  // The runner's name as the cloud knows it, when known.
  std::optional<std::string> runner_name() const {
    return reply ? std::optional<std::string>(reply->runner_name) : name;
  }
};

// A new record, on disk before it returns.
Result<PendingAdd> begin_pending_add(const config::Paths& paths, std::optional<std::string> name,
                                     std::string cloud_url);
// The cloud's answer, on disk before it returns.
Status record_reply(PendingAdd& pending, const cloud::EnrollResponse& reply);
// The record is done with: removed.
void end_pending_add(const PendingAdd& pending);
// Every record of this data folder for `cloud_url`; one that cannot be read
// is left where it is, with a WARN.
std::vector<PendingAdd> pending_adds(const config::Paths& paths, const std::string& cloud_url);

// The records of a runner that is gone (removed by `runner remove`): none of
// them may later finish it.
void forget_pending_adds_of(const config::Paths& paths, const util::Uuid& runner_id);

// `runner remove NAME` for a name config.toml does not hold: a runner an
// ended `runner add` created in the cloud is deleted there (the token of
// `config`) and its record removed; a record of one that never heard the
// cloud's answer is removed, and the output says what to check in the cloud.
// Nothing when no record has that name.
boost::asio::awaitable<std::optional<Status>> remove_unstored_runner(const config::Paths& paths,
                                                                     const config::Config& config,
                                                                     const std::string& name,
                                                                     bool quiet);

}  // namespace korvel::cli
