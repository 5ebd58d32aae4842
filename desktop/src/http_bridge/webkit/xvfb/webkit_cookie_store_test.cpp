// Runs under a private X server (see ../CMakeLists.txt): WebKit's cookie
// manager with its own network process, driven from the bridge's side.
#include "desktop/src/http_bridge/webkit/webkit_cookie_store.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "desktop/src/http_bridge/cookies.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"

namespace korvel::http_bridge {
namespace {

// The GTK main loop on a thread of its own, the way the shell runs it, with an
// ephemeral web context whose cookie manager the store talks to.
class UiThread {
 public:
  UiThread() {
    std::promise<WebKitCookieManager*> ready;
    thread_ = std::thread([&] {
      gtk_init(nullptr, nullptr);
      data_ = webkit_website_data_manager_new_ephemeral();
      context_ = webkit_web_context_new_with_website_data_manager(data_);
      loop_ = g_main_loop_new(nullptr, FALSE);
      ready.set_value(webkit_website_data_manager_get_cookie_manager(data_));
      g_main_loop_run(loop_);
      g_object_unref(context_);
      g_object_unref(data_);
      g_main_loop_unref(loop_);
    });
    manager_ = ready.get_future().get();
  }
  ~UiThread() {
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  WebKitCookieManager* manager() const { return manager_; }

 private:
  std::thread thread_;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  WebKitCookieManager* manager_ = nullptr;
};

std::vector<std::string> names(const std::vector<WebCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name + "=" + c.value + "@" + c.domain + c.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WebKitCookieStore, SessionCookiesRoundTripThroughTheWebViewStore) {
  UiThread ui;
  async::Runtime rt(2);
  WebKitCookieStore store(ui.manager(), nullptr);
  const std::string url = "https://api.example.com/api/v1/me";
  const std::int64_t now = cookie_clock_now();
  auto read_until = [&](std::function<bool(const std::vector<WebCookie>&)> done) {
    return async::test::run(rt, [&]() -> boost::asio::awaitable<std::vector<WebCookie>> {
      std::vector<WebCookie> last;
      for (int i = 0; i < 500; ++i) {
        auto all = co_await store.all_cookies();
        EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().message());
        if (!all.ok()) co_return last;
        last = *all;
        if (done(last)) co_return last;
        co_await async::sleep_for(std::chrono::milliseconds(10), async::RealClock::instance());
      }
      co_return last;
    }());
  };

  // What the cloud sets through the bridge lands in the web view's store...
  std::vector<http::Header> headers = {
      {"set-cookie", "sid=abc; Path=/api; Secure; HttpOnly; SameSite=Lax"},
      {"set-cookie", "wide=1; Domain=example.com; Path=/"},
      {"set-cookie", "elsewhere=1; Domain=other.test"},
  };
  ASSERT_TRUE(save_response_cookies(store, url, headers, now).ok());
  auto stored = read_until([](const auto& c) { return c.size() >= 2; });
  EXPECT_EQ(names(stored),
            (std::vector<std::string>{"sid=abc@api.example.com/api", "wide=1@.example.com/"}));
  for (const auto& c : stored) {
    if (c.name != "sid") continue;
    EXPECT_TRUE(c.secure && c.http_only && c.host_only);
    EXPECT_EQ(c.same_site, "Lax");
  }

  // ...and goes out with the next request, but not to another site.
  auto header = async::test::run(rt, request_cookie_header(store, url, now));
  ASSERT_TRUE(header.ok());
  ASSERT_TRUE(header->has_value());
  EXPECT_TRUE(**header == "sid=abc; wide=1" || **header == "wide=1; sid=abc") << **header;
  auto other = async::test::run(rt, request_cookie_header(store, "https://evil.test/api/x", now));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  // An expired answer deletes it from the store again.
  ASSERT_TRUE(
      save_response_cookies(store, url, {{"set-cookie", "sid=; Path=/api; Max-Age=0"}}, now).ok());
  auto after = read_until([](const auto& c) { return c.size() == 1; });
  EXPECT_EQ(names(after), (std::vector<std::string>{"wide=1@.example.com/"}));
}

}  // namespace
}  // namespace korvel::http_bridge
