#include <boost/asio/io_context.hpp>

#include "util/async/context_shutdown.h"

namespace korvel::async::detail {

std::vector<bool> shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                                     void (*shut_down)(boost::asio::io_context&),
                                     std::chrono::steady_clock::time_point) {
  for (boost::asio::io_context* c : contexts) shut_down(*c);
  return std::vector<bool>(contexts.size(), true);
}

}  // namespace korvel::async::detail
