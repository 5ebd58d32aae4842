// The bridge's cookie store over a WebKitGTK web view's cookie manager: the
// main web view's session cookies, read and written through the same store the
// page itself uses.
//
// WebKit objects belong to the GTK main thread: every call is handed to the
// main context and answered from there. Reading waits (asynchronously, with a
// bound) for the cookie manager's answer; setting and deleting only hand the
// request over.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/src/http_bridge/web_view.h"

typedef struct _WebKitCookieManager WebKitCookieManager;
typedef struct _GMainContext GMainContext;

namespace korvel::http_bridge {

class WebKitCookieStore : public CookieStore {
 public:
  // `manager` is referenced for the store's life; `ui` is the context the
  // GTK main loop runs (null: the default main context).
  WebKitCookieStore(WebKitCookieManager* manager, GMainContext* ui,
                    std::chrono::milliseconds read_limit = std::chrono::seconds(10));
  ~WebKitCookieStore() override;
  WebKitCookieStore(const WebKitCookieStore&) = delete;
  WebKitCookieStore& operator=(const WebKitCookieStore&) = delete;

  boost::asio::awaitable<Result<std::vector<WebCookie>>> all_cookies() override;
  Status set_cookie(const WebCookie& cookie) override;
  Status delete_cookie(const WebCookie& cookie) override;

 private:
  WebKitCookieManager* manager_;
  GMainContext* ui_;
  std::chrono::milliseconds read_limit_;
};

}  // namespace korvel::http_bridge
