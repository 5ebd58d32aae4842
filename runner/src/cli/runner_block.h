// Writing a runner the cloud has just created into this machine's state: its
// [[runner]] block (under the configuration lock, possibly with a new shared
// work dir that pools its clone), its data folders and its credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/replies.h"
#include "config/agent_kind.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// What the caller asks for the runner's shared work directory.
namespace binding {
struct None {};  // not pooled: `--no-pool`, managed enrollment
struct Named {   // an existing [[workdir]]
  std::string name;
};
struct Automatic {};  // pool the working directory when it is a git clone
}  // namespace binding
using WorkdirBindingRequest = std::variant<binding::None, binding::Named, binding::Automatic>;

// How the runner was bound.
namespace pool {
struct NotPooled {};
struct Named {
  std::string workdir;
  std::vector<std::string> rebound;  // runners moved into that work dir
};
struct Automatic {
  std::string workdir;
  std::filesystem::path path;  // the runner's working directory made absolute
  std::vector<std::string> rebound;
  bool created = false;  // the [[workdir]] block is new
};
}  // namespace pool
using PoolBinding = std::variant<pool::NotPooled, pool::Named, pool::Automatic>;

struct AddedRunner {
  config::RunnerConfig runner;  // as saved
  PoolBinding binding;
  bool first_runner = false;  // no [[runner]] before this one
};

struct NewRunner {
  cloud::EnrollResponse reply;
  std::string cloud_url;  // the cloud the runner was created against
  std::optional<std::filesystem::path> working_dir;
  config::AgentKind agent = config::kDefaultAgentKind;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  WorkdirBindingRequest binding = binding::Automatic{};
};

// The block under the lock (a missing config.toml starts fresh for the cloud
// URL; another configured cloud is refused), then the data folders, the
// machine token of the reply ([cli].token) and the per-runner credentials
// file. A runner with neither credential is refused once its block is saved:
// the caller undoes the block.
boost::asio::awaitable<Result<AddedRunner>> add_runner_block(config::Paths paths, NewRunner added);

// Applies the request to the configuration and the new block, in place.
Result<PoolBinding> bind_runner_workdir(config::Config& config, config::RunnerConfig& runner,
                                        const WorkdirBindingRequest& request);

// Moves every runner without a work dir whose working directory is `path` into
// the work dir `name`; returns their names in list order.
std::vector<std::string> rebind_legacy_runners(std::vector<config::RunnerConfig>& runners,
                                               const std::filesystem::path& path,
                                               const std::string& name);

// The name a new pool for `runner_name` gets: letters, digits, "_" and "-"
// kept, the rest turned into "-", "-" trimmed ("pool" when nothing is left),
// then "-2", "-3", … until no work dir has it.
std::string pool_name_for(const std::string& runner_name,
                          const std::vector<config::WorkdirConfig>& workdirs);

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::cli
