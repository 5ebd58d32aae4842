/*
 * Reads, adds and deletes cookies of a WebKit cookie manager for callers on other threads. Each
 * request becomes a heap-allocated job that g_main_context_invoke_full carries to the UI context,
 * where a one-shot callback makes the WebKit call. A read comes back through a oneshot channel
 * that the waiting coroutine bounds with a time limit, while writes return as soon as they are
 * queued. A job travels as a raw pointer, so whichever callback runs last must free it, exactly
 * once.
 */
#include "desktop/src/http_bridge/webkit/webkit_cookie_store.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "util/async/oneshot.h"
#include "util/async/timeout.h"
#include "util/text.h"

namespace korvel::http_bridge {

namespace {

using CookieList = Result<std::vector<WebCookie>>;

// Copies the strings out, so the result stays valid after the caller frees the SoupCookie. max_age
// is never filled in: a stored lifetime appears only as expires.
WebCookie from_soup(SoupCookie* c) {
  WebCookie out;
  out.name = soup_cookie_get_name(c);
  out.value = soup_cookie_get_value(c);
  // For example ".example.com" reads as a domain cookie, "api.example.com" as a host-only one.
  out.domain = soup_cookie_get_domain(c);
  // The store marks a domain cookie with a leading dot.
  out.host_only = !out.domain.empty() && out.domain.front() != '.';
  out.path = soup_cookie_get_path(c);
  // A null expiry means a session cookie, and expires then stays unset.
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = "Strict";
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = "Lax";
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = "None";
      break;
  }
  return out;
}

// A SoupCookie carries no Max-Age of its own: it becomes the expiry, and a
// Max-Age wins over Expires as it does in a Set-Cookie header. Partitioned has
// no field in this WebKit and is not carried.
SoupCookie* to_soup(const WebCookie& c) {
  std::string domain = c.domain;
  // "Example.com" and ".Example.com" both become ".example.com", the form from_soup reads back as
  // a domain cookie. A host-only domain passes unchanged, since an added dot would widen it to
  // subdomains.
  if (!c.host_only) {
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    domain = "." + util::ascii_lower(domain);
  }
  // The -1 creates a session cookie; the lifetime, if there is one, is set below.
  SoupCookie* out = soup_cookie_new(c.name.c_str(), c.value.c_str(), domain.c_str(),
                                    c.path.empty() ? "/" : c.path.c_str(), -1);
  // libsoup takes an int, so a Max-Age of 3000000000 is lowered to 2147483647 instead of wrapping.
  if (c.max_age) {
    soup_cookie_set_max_age(out,
                            static_cast<int>(std::clamp<std::int64_t>(*c.max_age, -1, INT32_MAX)));
  } else if (c.expires) {
    // GLib returns null for a time outside its date range; the cookie then stays a session cookie.
    GDateTime* at = g_date_time_new_from_unix_utc(*c.expires);
    if (at) {
      soup_cookie_set_expires(out, at);
      g_date_time_unref(at);
    }
  }
  soup_cookie_set_secure(out, c.secure);
  soup_cookie_set_http_only(out, c.http_only);
  if (c.same_site == "Strict")
    soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT);
  else if (c.same_site == "Lax")
    soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX);
  else if (c.same_site == "None")
    soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE);
  return out;
}

// Created by all_cookies, passed through start_read and deleted by on_all_cookies.
struct ReadJob {
  WebKitCookieManager* manager;
  async::OneshotSender<CookieList> reply;
};

// Takes the job back into a unique_ptr, so every return path deletes it, and sends one reply on
// either path.
void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(data));
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    // The text is copied first because g_error_free releases the message with the error.
    std::string message = error->message;
    g_error_free(error);
    job->reply.send(CookieList(Err(Error(message))));
    return;
  }
  std::vector<WebCookie> cookies;
  for (GList* l = list; l; l = l->next)
    cookies.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  job->reply.send(CookieList(std::move(cookies)));
}

// Returning G_SOURCE_REMOVE keeps the source from firing again with a job that the callback will
// have deleted.
gboolean start_read(gpointer data) {
  auto* job = static_cast<ReadJob*>(data);
  webkit_cookie_manager_get_all_cookies(job->manager, nullptr, on_all_cookies, job);
  return G_SOURCE_REMOVE;
}

// Owns both its cookie and one reference on the manager; free_write_job gives both back.
struct WriteJob {
  WebKitCookieManager* manager;
  SoupCookie* cookie;
  bool remove;
};

void free_write_job(WriteJob* job) {
  soup_cookie_free(job->cookie);
  g_object_unref(job->manager);
  delete job;
}

// The leading dot counts in the comparison, so a host-only "example.com" never matches the domain
// cookie ".example.com".
bool same_cookie_key(SoupCookie* a, SoupCookie* b) {
  return g_strcmp0(soup_cookie_get_name(a), soup_cookie_get_name(b)) == 0 &&
         g_ascii_strcasecmp(soup_cookie_get_domain(a), soup_cookie_get_domain(b)) == 0 &&
         g_strcmp0(soup_cookie_get_path(a), soup_cookie_get_path(b)) == 0;
}

// The store deletes a cookie only when it is given the stored one (libsoup
// compares the value too), so the stored cookies of that name, domain and
// path are looked up first.
void on_cookies_for_delete(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<WriteJob*>(data);
  // No error is collected: a failed lookup gives a null list, the loop does nothing and the job is
  // still freed.
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  for (GList* l = list; l; l = l->next) {
    auto* stored = static_cast<SoupCookie*>(l->data);
    if (same_cookie_key(stored, job->cookie)) {
      webkit_cookie_manager_delete_cookie(job->manager, stored, nullptr, nullptr, nullptr);
    }
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  free_write_job(job);
}

gboolean start_write(gpointer data) {
  auto* job = static_cast<WriteJob*>(data);
  // A removal still needs the job for its lookup, so on_cookies_for_delete frees it; an addition
  // frees it here.
  if (job->remove) {
    webkit_cookie_manager_get_all_cookies(job->manager, nullptr, on_cookies_for_delete, job);
    return G_SOURCE_REMOVE;
  }
  webkit_cookie_manager_add_cookie(job->manager, job->cookie, nullptr, nullptr, nullptr);
  free_write_job(job);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Takes its own reference on the manager and the context, which the destructor drops.
WebKitCookieStore::WebKitCookieStore(WebKitCookieManager* manager, GMainContext* ui,
                                     std::chrono::milliseconds read_limit)
    : manager_(WEBKIT_COOKIE_MANAGER(g_object_ref(manager))),
      ui_(ui ? g_main_context_ref(ui) : g_main_context_ref(g_main_context_default())),
      read_limit_(read_limit) {}

WebKitCookieStore::~WebKitCookieStore() {
  g_object_unref(manager_);
  g_main_context_unref(ui_);
}

boost::asio::awaitable<Result<std::vector<WebCookie>>> WebKitCookieStore::all_cookies() {
  auto [tx, rx] = async::oneshot<CookieList>();
  // The job keeps the manager alive until WebKit answers, even when this
  // wait has given up.
  auto* job = new ReadJob{WEBKIT_COOKIE_MANAGER(g_object_ref(manager_)), std::move(tx)};
  // Runs start_read at once if this thread already owns the context, otherwise queues it there.
  g_main_context_invoke_full(ui_, G_PRIORITY_DEFAULT, start_read, job, nullptr);
  // The answer is nested: the outer layer is empty on a timeout, the next when the sender went
  // away without replying, and the innermost is WebKit's own result or error.
  auto answer = co_await async::with_timeout(rx.recv(), read_limit_);
  if (!answer) co_return Err(Error("the web view's cookie store did not answer"));
  if (!*answer) co_return Err(Error("the web view's cookie store dropped the request"));
  co_return std::move(**answer);
}

Status WebKitCookieStore::set_cookie(const WebCookie& cookie) {
  auto* job = new WriteJob{WEBKIT_COOKIE_MANAGER(g_object_ref(manager_)), to_soup(cookie), false};
  g_main_context_invoke_full(ui_, G_PRIORITY_DEFAULT, start_write, job, nullptr);
  return {};
}

// Only name, domain and path of the converted cookie matter here, since same_cookie_key ignores
// value and lifetime.
Status WebKitCookieStore::delete_cookie(const WebCookie& cookie) {
  auto* job = new WriteJob{WEBKIT_COOKIE_MANAGER(g_object_ref(manager_)), to_soup(cookie), true};
  g_main_context_invoke_full(ui_, G_PRIORITY_DEFAULT, start_write, job, nullptr);
  return {};
}

}  // namespace korvel::http_bridge
