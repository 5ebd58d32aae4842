#include <boost/asio/io_context.hpp>

#include "util/async/context_shutdown.h"

namespace korvel::async::detail {

void shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                        void (*shut_down)(boost::asio::io_context&)) {
  for (boost::asio::io_context* c : contexts) shut_down(*c);
}

}  // namespace korvel::async::detail
