#include <stdexcept>

#include "platform/http/socket_os.h"
#include "platform/unsupported.h"

// The HTTP engine's descriptor bookkeeping. Not reached on Windows yet: the
// engine has no libcurl there (curl_loader_win.cpp), so no transfer starts.
namespace korvel::platform::http::detail {

std::optional<FileIdentity> file_identity(int) { return std::nullopt; }

int duplicate_descriptor(int) { throw std::runtime_error(not_supported_yet("socket duplication").message()); }

int open_socket(int, int, int) { return -1; }

int close_descriptor(int) { return -1; }

void adopt_socket(WatchedSocket&, int, boost::system::error_code& ec) {
  ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
}

}  // namespace korvel::platform::http::detail
