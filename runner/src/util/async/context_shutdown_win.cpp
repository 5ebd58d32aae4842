#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "util/async/context_shutdown.h"

namespace korvel::async::detail {

std::vector<bool> shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                                     void (*shut_down)(boost::asio::io_context&),
                                     std::chrono::steady_clock::time_point deadline) {
  // One after the other, two contexts holding each other's work would wait
  // for ever. The flags are shared with the threads, which a deadline that
  // passes leaves running.
  const std::size_t n = contexts.size();
  auto done = std::shared_ptr<std::atomic<bool>[]>(new std::atomic<bool>[n]);
  for (std::size_t i = 0; i < n; ++i) done[i].store(false);
  std::vector<std::thread> closing;
  for (std::size_t i = 0; i < n; ++i) {
    closing.emplace_back([context = contexts[i], done, shut_down, i] {
      shut_down(*context);
      done[i].store(true);
    });
  }
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i].load()) continue;
      all = false;
      boost::asio::post(*contexts[i], [] {});
    }
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<bool> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = done[i].load();
    if (out[i]) {
      closing[i].join();
    } else {
      closing[i].detach();
    }
  }
  return out;
}

}  // namespace korvel::async::detail
