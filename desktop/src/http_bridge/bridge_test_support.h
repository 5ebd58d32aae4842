// Test doubles of the bridge's tests: a calling web view with its own cookie
// store, a main web view, a message channel, and the request frame encoder.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/src/http_bridge/api_commands.h"
#include "desktop/src/http_bridge/web_view.h"

namespace korvel::http_bridge::testing {

// A web view whose cookie store behaves like a browser's: set replaces the
// cookie of the same name, domain and path; delete removes it.
class FakeWebView : public CallingWebView, public CookieStore {
 public:
  std::string label() const override { return label_; }
  boost::asio::awaitable<Result<std::string>> page_url() override {
    if (page_fails) co_return Err(Error("no answer"));
    co_return page;
  }
  CookieStore& cookie_store() override { return *this; }

  boost::asio::awaitable<Result<std::vector<WebCookie>>> all_cookies() override {
    if (read_fails) co_return Err(Error("no answer"));
    std::lock_guard lock(m_);
    co_return cookies_;
  }
  Status set_cookie(const WebCookie& c) override {
    std::lock_guard lock(m_);
    erase_locked(c);
    cookies_.push_back(c);
    return {};
  }
  Status delete_cookie(const WebCookie& c) override {
    std::lock_guard lock(m_);
    erase_locked(c);
    return {};
  }
  std::vector<WebCookie> cookies() const {
    std::lock_guard lock(m_);
    return cookies_;
  }
  void add(WebCookie c) { (void)set_cookie(c); }

  std::string label_ = "main";
  std::string page = "http://korvel.localhost/index.html";
  bool page_fails = false;
  bool read_fails = false;

 private:
  void erase_locked(const WebCookie& c) {
    std::erase_if(cookies_, [&](const WebCookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
  }
  mutable std::mutex m_;
  std::vector<WebCookie> cookies_;
};

class FakeMainWebView : public MainWebView {
 public:
  Result<bool> clear_browsing_data() override {
    if (hand_over_fails) return Err(Error("shell gone"));
    if (!view) return false;
    // The clear runs later on the UI thread; here it is done at once.
    for (const auto& c : view->cookies()) (void)view->delete_cookie(c);
    ++clears;
    return true;
  }
  FakeWebView* view = nullptr;
  bool hand_over_fails = false;
  int clears = 0;
};

class RecordingChannel : public FrameChannel {
 public:
  Status send(std::string json_text) override {
    std::lock_guard lock(m_);
    if (closed_after >= 0 && static_cast<int>(frames_.size()) >= closed_after) {
      return Err(Error("channel closed"));
    }
    frames_.push_back(std::move(json_text));
    return {};
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }
  int closed_after = -1;

 private:
  mutable std::mutex m_;
  std::vector<std::string> frames_;
};

inline std::string encode_frame(const std::string& header_json, const std::string& body = "") {
  std::string out;
  auto n = static_cast<std::uint32_t>(header_json.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + header_json + body;
}

}  // namespace korvel::http_bridge::testing
