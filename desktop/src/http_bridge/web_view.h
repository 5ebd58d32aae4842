// What the bridge needs of the web-view shell: the web view that invoked a
// command (its label, its current page and its cookie store) and the main
// window's browsing-data reset.
//
// The shell answers these on its UI thread; the bridge waits for the answers,
// so the UI thread must never wait for the bridge. The real adapters sit over
// WebKitGTK (webkit_cookie_store.h); tests give fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace korvel::http_bridge {

// One cookie as the web view's store holds it (RFC 6265 with the SameSite and
// Partitioned extensions).
struct WebCookie {
  std::string name;
  std::string value;
  std::string domain;  // as given; a leading "." is kept
  // Set by no Domain attribute: the cookie goes to `domain` exactly, not to
  // its subdomains.
  bool host_only = false;
  std::string path;
  std::optional<std::int64_t> expires;  // seconds since the Unix epoch; none: a session cookie
  std::optional<std::int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // "Strict", "Lax" or "None"
  bool partitioned = false;
  bool operator==(const WebCookie&) const = default;
};

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Every cookie of the store, for all sites. Fails when the store cannot be
  // asked or does not answer.
  virtual boost::asio::awaitable<Result<std::vector<WebCookie>>> all_cookies() = 0;
  // Stores `cookie`, replacing one of the same name, domain and path. Only a
  // failure to hand the request over is reported; nothing is waited for.
  virtual Status set_cookie(const WebCookie& cookie) = 0;
  // Removes the stored cookie of the same name, domain and path.
  virtual Status delete_cookie(const WebCookie& cookie) = 0;
};

// The web view that made an invocation.
class CallingWebView {
 public:
  virtual ~CallingWebView() = default;
  virtual std::string label() const = 0;
  // Its current page address (a round trip to the UI thread that may fail).
  virtual boost::asio::awaitable<Result<std::string>> page_url() = 0;
  virtual CookieStore& cookie_store() = 0;
};

// The main window's browsing data, for the web-data reset.
class MainWebView {
 public:
  virtual ~MainWebView() = default;
  // Queues the clearing of all browsing data (cookies included) of the main
  // window's web view, without waiting for it. False when there is no main
  // window with a web view; a failure when the request cannot be handed over.
  virtual Result<bool> clear_browsing_data() = 0;
};

}  // namespace korvel::http_bridge
