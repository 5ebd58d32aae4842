#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "util/async/context_shutdown.h"

namespace korvel::async::detail {

void shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                        void (*shut_down)(boost::asio::io_context&)) {
  // One after the other, two contexts holding each other's work would wait
  // for ever.
  auto done = std::make_unique<std::atomic<bool>[]>(contexts.size());
  std::vector<std::thread> closing;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    closing.emplace_back([&contexts, &done, shut_down, i] {
      shut_down(*contexts[i]);
      done[i].store(true);
    });
  }
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (done[i].load()) continue;
      all = false;
      boost::asio::post(*contexts[i], [] {});
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : closing) t.join();
}

}  // namespace korvel::async::detail
