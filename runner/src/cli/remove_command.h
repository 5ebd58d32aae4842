// `korvel remove`: takes the whole host out of service. Without --all it only
// shows what it would remove and fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/handler_table.h"
#include "cli/leaf_args.h"
#include "util/result.h"

namespace korvel::cli {

// Revokes the CLI token: POST {cloud}/api/v1/auth/revoke/ with {} (15 s, no
// user agent); 2xx and 401 count as revoked.
boost::asio::awaitable<Status> revoke_cli_token(std::string cloud_url, std::string token);

void install_remove_handler(HandlerTable& table);

}  // namespace korvel::cli
