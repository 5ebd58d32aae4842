// The native HTTP bridge's shared state: the API it may call, the one HTTP
// client, the session generation and the requests that can be cancelled.
//
// The session generation is raised by every web-data reset; a request that
// started under an older generation fails at its next session section instead
// of writing stale cookies into the freshly cleared store. The session lock
// (an async mutex holding the generation) serialises every cookie read and
// write of the bridge with the reset; the in-flight map has its own short
// blocking mutex, and no path holds both.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/src/http_bridge/web_view.h"
#include "platform/http/client.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/result.h"

namespace korvel::http_bridge {

class DesktopHttp;

// One registration of a request id. Ending it (whatever the outcome) removes
// the map entry, unless a later registration under the same id replaced it.
class InflightGuard {
 public:
  InflightGuard(InflightGuard&& other) noexcept;
  InflightGuard& operator=(InflightGuard&&) = delete;
  InflightGuard(const InflightGuard&) = delete;
  ~InflightGuard();

  // Fired once by desktop_api_cancel; a firing before the wait is remembered.
  const async::Event& cancel_notifier() const { return *notifier_; }

 private:
  friend class DesktopHttp;
  InflightGuard(std::string id, DesktopHttp* http, std::shared_ptr<async::Event> notifier)
      : id_(std::move(id)), http_(http), notifier_(std::move(notifier)) {}
  std::string id_;
  DesktopHttp* http_;
  std::shared_ptr<async::Event> notifier_;
};

class DesktopHttp {
 public:
  // `api_url` must be an absolute http(s) URL. The client follows no
  // redirects, keeps no cookies and has no time-outs of its own.
  static Result<std::shared_ptr<DesktopHttp>> create(const boost::asio::any_io_executor& ex,
                                                     std::string api_url);

  const std::string& api_base() const { return api_base_; }
  const http::Client& client() const { return client_; }

  // The session lock; its value is the session generation.
  async::Mutex<std::uint64_t>& session() { return session_; }

  InflightGuard register_inflight_request(std::string id);
  // Fires and removes the entry of `id`, if any.
  void cancel(std::string_view id);
  std::size_t inflight_count() const;

  // "session changed during request" when the generation moved on.
  boost::asio::awaitable<Status> check_session_generation(std::uint64_t generation);

 private:
  friend class InflightGuard;
  DesktopHttp(std::string api_base, http::Client client)
      : api_base_(std::move(api_base)), client_(std::move(client)) {}
  void release(const std::string& id, const std::shared_ptr<async::Event>& notifier);

  std::string api_base_;
  http::Client client_;
  async::Mutex<std::uint64_t> session_{0};
  mutable std::mutex inflight_mutex_;
  std::map<std::string, std::shared_ptr<async::Event>, std::less<>> inflight_;
};

inline constexpr std::string_view kSessionChanged = "session changed during request";

// The `desktop_api_cancel` command: always succeeds.
void desktop_api_cancel(DesktopHttp& http, std::string_view id);

// The `desktop_clear_web_data` command: raises the generation first (it stays
// raised on every failure), then queues the main web view's reset.
// "no main webview window"; "clearing webview data: {}".
boost::asio::awaitable<Status> desktop_clear_web_data(DesktopHttp& http, MainWebView& main);

}  // namespace korvel::http_bridge
