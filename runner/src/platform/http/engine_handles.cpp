// The engine's spare easy handles: kept after a transfer for the next one, and
// freed once a window passes in which no round needed them.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>

#include "platform/http/engine.h"

namespace korvel::platform::http::detail {

namespace {

// How long a spare easy handle may go untaken before it is freed (30 s).
std::atomic<std::chrono::milliseconds::rep> g_spare_window_ms{30000};

}  // namespace

std::unique_ptr<EasyHandle> Engine::take_handle(std::string_view url) {
  if (spare_handles_.empty()) {
    spares_low_ = 0;
    return nullptr;  // Transfer::configure makes one
  }
  // A runner's next poll goes to the URL its last one went to, and the handle
  // that served it still holds that URL parsed, the runner's header lines and
  // its options: a round there sets almost nothing again. The runners of one
  // daemon poll in step (they opened their sessions together), so their
  // replies come back in bursts, and the most recent spare is then another
  // runner's.
  auto taken = std::prev(spare_handles_.end());
  for (auto it = spare_handles_.rbegin(); it != spare_handles_.rend(); ++it) {
    if ((*it)->url_text == url) {
      taken = std::prev(it.base());
      break;
    }
  }
  std::unique_ptr<EasyHandle> easy = std::move(*taken);
  spare_handles_.erase(taken);
  spares_low_ = std::min(spares_low_, spare_handles_.size());
  spare_count_.store(spare_handles_.size(), std::memory_order_relaxed);
  return easy;
}

void Engine::give_back(std::unique_ptr<EasyHandle> easy) {
  // As many as were in use at once, up to a bound.
  constexpr std::size_t kMaxSpareHandles = 32;
  if (!easy) return;
  if (spare_handles_.size() < kMaxSpareHandles) {
    try {
      spare_handles_.push_back(std::move(easy));
    } catch (...) {
    }
  }
  easy.reset();
  trim_spares();
  spare_count_.store(spare_handles_.size(), std::memory_order_relaxed);
}

void Engine::trim_spares() {
  // A burst (every runner opening its session at once) leaves as many spare
  // handles as it had transfers at once, 5 KiB each, while a daemon that then
  // only holds its polls needs a few. The spares no round took during a whole
  // window were not needed in it: they go, the least recently used first.
  const TimePoint now = std::chrono::steady_clock::now();
  if (now - spares_window_start_ < std::chrono::milliseconds(g_spare_window_ms.load())) return;
  const std::size_t unused = std::min(spares_low_, spare_handles_.size());
  spare_handles_.erase(spare_handles_.begin(),
                       spare_handles_.begin() + static_cast<std::ptrdiff_t>(unused));
  spares_window_start_ = now;
  spares_low_ = spare_handles_.size();
}

std::size_t Engine::spare_handles() const {
  std::size_t n = spare_count_.load(std::memory_order_relaxed);
  std::lock_guard lock(siblings_m_);
  for (auto& [ctx, e] : siblings_) n += e->spare_handles();
  return n;
}

void set_spare_handle_window(std::chrono::milliseconds window) {
  g_spare_window_ms.store(window.count());
}

}  // namespace korvel::platform::http::detail
