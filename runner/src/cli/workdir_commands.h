// `korvel workdir add | list | remove`: the shared work directories of
// config.toml. They only read and write the file: the daemon picks a change up
// when it restarts.
#pragma once

#include <string>
#include <vector>

#include "cli/handler_table.h"
#include "cli/workdir_args.h"
#include "config/config.h"

namespace korvel::cli {

inline constexpr std::uint64_t kDefaultPoolSize = 2;
inline constexpr std::uint64_t kLargePoolSize = 16;

// One line per work dir, or the hint when there is none.
std::string workdir_listing(const config::Config& config);

void install_workdir_handlers(HandlerTable& table);

}  // namespace korvel::cli
