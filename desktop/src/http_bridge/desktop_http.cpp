/*
 * Keeps the registry of cancellable requests and guards the session generation. A request
 * registers its id and holds the InflightGuard; cancel takes the entry out and fires its event,
 * otherwise the guard's destructor removes it. Separately, desktop_clear_web_data raises the
 * generation under the session lock, which makes later check_session_generation calls with the
 * older number fail.
 */
#include "desktop/src/http_bridge/desktop_http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvel::http_bridge {

// Nulling http_ in the source leaves its destructor nothing to release. The pointer is not owning,
// so DesktopHttp must outlive the guard.
InflightGuard::InflightGuard(InflightGuard&& other) noexcept
    : id_(std::move(other.id_)),
      http_(std::exchange(other.http_, nullptr)),
      notifier_(std::move(other.notifier_)) {}

InflightGuard::~InflightGuard() {
  if (http_) http_->release(id_, notifier_);
}

Result<std::shared_ptr<DesktopHttp>> DesktopHttp::create(const boost::asio::any_io_executor& ex,
                                                         std::string api_url) {
  auto parsed = boost::urls::parse_uri(api_url);
  if (!parsed || (parsed->scheme_id() != boost::urls::scheme::http &&
                  parsed->scheme_id() != boost::urls::scheme::https)) {
    return Err(Error::format("invalid API URL {}", api_url));
  }
  http::ClientOptions options;
  options.max_redirects = 0;
  options.max_body_bytes = http::kNoBodyLimit;
  TRY_ASSIGN(http::Client client, http::Client::create(ex, options));
  return std::shared_ptr<DesktopHttp>(new DesktopHttp(std::move(api_url), std::move(client)));
}

InflightGuard DesktopHttp::register_inflight_request(std::string id) {
  auto notifier = std::make_shared<async::Event>();
  {
    std::lock_guard lock(inflight_mutex_);
    // A repeated id replaces the older entry; cancel can then no longer reach the older request.
    inflight_[id] = notifier;
  }
  return InflightGuard(std::move(id), this, std::move(notifier));
}

void DesktopHttp::release(const std::string& id, const std::shared_ptr<async::Event>& notifier) {
  std::lock_guard lock(inflight_mutex_);
  auto it = inflight_.find(id);
  // Only this registration's own entry: a later one under the same id stays.
  if (it != inflight_.end() && it->second == notifier) inflight_.erase(it);
}

void DesktopHttp::cancel(std::string_view id) {
  std::shared_ptr<async::Event> notifier;
  {
    std::lock_guard lock(inflight_mutex_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    notifier = std::move(it->second);
    inflight_.erase(it);
  }
  // Fired outside the mutex; the local shared_ptr keeps the event alive even if the guard ends
  // meanwhile.
  notifier->set();
}

std::size_t DesktopHttp::inflight_count() const {
  std::lock_guard lock(inflight_mutex_);
  return inflight_.size();
}

boost::asio::awaitable<Status> DesktopHttp::check_session_generation(std::uint64_t generation) {
  auto guard = co_await session_.lock();
  // The lock is released on return, so success speaks only for that moment.
  if (*guard != generation) co_return Err(Error(std::string(kSessionChanged)));
  co_return Status{};
}

void desktop_api_cancel(DesktopHttp& http, std::string_view id) { http.cancel(id); }

boost::asio::awaitable<Status> desktop_clear_web_data(DesktopHttp& http, MainWebView& main) {
  auto guard = co_await http.session().lock();
  // The lock stays held until the reset call has returned, so no other holder can run in between.
  ++*guard;
  auto queued = main.clear_browsing_data();
  if (!queued) {
    co_return Err(Error::format("clearing webview data: {}", queued.error().message()));
  }
  if (!*queued) co_return Err(Error("no main webview window"));
  co_return Status{};
}

}  // namespace korvel::http_bridge
