// The one wrapper every systemd operation goes through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "util/result.h"

namespace korvel::service {

struct SystemctlReply {
  int exit_code = 0;
  // On success trimmed standard output, or standard error when that is empty;
  // on failure the other way round.
  std::string output;
  std::string stdout_text;  // trimmed standard output alone
};

// Runs `program` (found on PATH: "systemctl" or "loginctl") with `args`,
// standard input from /dev/null, output captured, for at most 30 seconds.
// Fails with "running {program}" when it cannot be started or waited for, or
// runs past its limit; a non-zero exit is returned in the reply.
boost::asio::awaitable<Result<SystemctlReply>> run_service_tool(std::string program,
                                                                std::vector<std::string> args);

// As run_service_tool, and a non-zero exit fails with "{program} failed: {}"
// (its trimmed standard error, else its standard output).
boost::asio::awaitable<Result<std::string>> run_systemctl(std::vector<std::string> args);

}  // namespace korvel::service
