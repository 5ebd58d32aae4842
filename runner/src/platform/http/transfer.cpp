// One exchange's easy handle: its per-round options and the two data callbacks.
// The callbacks run inside curl; they only record, never call curl, and never let
// an exception out.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/http/curl_failure.h"
#include "platform/http/engine.h"
#include "platform/http/redirect.h"
#include "platform/http/system_proxy.h"
#include "util/text.h"

namespace korvel::platform::http::detail {
namespace {

// What curl 7.88 takes of a reply's head: a header line of up to 100 KiB
// (CURL_MAX_HTTP_HEADER), 300 KiB in all. A longer line fails the transfer as
// "Out of memory", a longer head as "Too large response headers: …".
constexpr int kMaxHeaderLineKiB = 100;
constexpr int kMaxHeadKiB = 300;

bool is_head_too_large(CURLcode code, const char* detail) {
  if (code == CURLE_OUT_OF_MEMORY) return true;
  return std::string_view(detail).starts_with("Too large response headers");
}

// A redirect's body is read to keep the connection reusable, but only this much.
constexpr std::size_t kMaxDiscardedBytes = 64 * 1024;

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (util::ascii_iequals(h.name, name)) return true;
  }
  return false;
}

// The options one round sets, in the order it sets them: the plan that
// Transfer::configure compares with what the handle holds.
class OptionPlan {
 public:
  using Kind = EasyHandle::Kind;

  void number(CURLoption option, long value) { add({option, Kind::Long, value, nullptr, nullptr}); }
  void offset(CURLoption option, curl_off_t value) {
    add({option, Kind::Offset, value, nullptr, nullptr});
  }
  void pointer(CURLoption option, const void* value) {
    add({option, Kind::Pointer, address(value), value, nullptr});
  }
  void text(CURLoption option, const char* value) { add({option, Kind::Text, 0, nullptr, value}); }

  // The handle holds these very options, only some of their values may differ.
  bool same_options_as(const EasyHandle& h) const {
    if (!h.reusable || h.options.size() != size_) return false;
    for (std::size_t i = 0; i < size_; ++i) {
      if (h.options[i].option != entries_[i].option || h.options[i].kind != entries_[i].kind) {
        return false;
      }
    }
    return true;
  }

  // Sets on the handle what differs from what it holds (everything with
  // `all`), and records it.
  CURLcode apply(EasyHandle& h, bool all) const {
    if (all) {
      h.options.clear();
      h.options.reserve(size_);  // kept for the handle's life: no room to spare
      h.texts.clear();
    }
    for (std::size_t i = 0; i < size_; ++i) {
      const Entry& e = entries_[i];
      if (!all && holds(h, h.options[i], e)) continue;
      CURLcode rc = set(h.curl, e);
      if (rc != CURLE_OK) return rc;
      if (!all) {
        if (e.kind == Kind::Text) {
          h.texts[static_cast<std::size_t>(h.options[i].value)].assign(e.text);
        } else {
          h.options[i].value = e.value;
        }
        continue;
      }
      curl_off_t value = e.value;
      if (e.kind == Kind::Text) {
        value = static_cast<curl_off_t>(h.texts.size());
        h.texts.emplace_back(e.text);
      }
      h.options.push_back({e.option, e.kind, value});
    }
    return CURLE_OK;
  }

 private:
  struct Entry {
    CURLoption option;
    Kind kind;
    curl_off_t value;     // as EasyHandle::Option holds it (Text: unused)
    const void* pointer;  // Pointer
    const char* text;     // Text, never null
  };

  static curl_off_t address(const void* p) {
    return static_cast<curl_off_t>(reinterpret_cast<std::uintptr_t>(p));
  }

  void add(const Entry& e) {
    // Every round sets fewer options than this; more is a fault of this file.
    if (size_ == entries_.size()) std::abort();
    entries_[size_++] = e;
  }

  static bool holds(const EasyHandle& h, const EasyHandle::Option& held, const Entry& e) {
    if (e.kind == Kind::Text) return h.texts[static_cast<std::size_t>(held.value)] == e.text;
    return held.value == e.value;
  }

  static CURLcode set(CURL* curl, const Entry& e) {
    switch (e.kind) {
      case Kind::Long:
        return curl_easy_setopt(curl, e.option, static_cast<long>(e.value));
      case Kind::Offset:
        return curl_easy_setopt(curl, e.option, e.value);
      case Kind::Pointer:
        return curl_easy_setopt(curl, e.option, const_cast<void*>(e.pointer));
      case Kind::Text:
        return curl_easy_setopt(curl, e.option, e.text);
    }
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }

  // Left unset: only the first size_ are read, and zeroing all of them took
  // more than setting the ones a round uses.
  std::array<Entry, 32> entries_;
  std::size_t size_ = 0;
};

// The request's header lines as curl is to send them.
template <typename F>
void for_each_header_line(const RoundSpec& descr, std::string& line, F&& f) {
  for (const Header& h : descr.headers) {
    // "Name:" would make curl drop the header; "Name;" sends it with an empty value.
    line.assign(h.name);
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    f(line);
  }
  // No "Expect: 100-continue" round trip for large bodies. Only a request
  // that sends a body can get one: others go without a header list at all,
  // which curl would otherwise search for each header it adds itself.
  if (descr.body && !has_header(descr.headers, "expect")) f(line.assign("Expect:"));
  // curl labels every POST body as a form unless told otherwise; send no type
  // the caller did not ask for.
  bool posts = descr.body.has_value() || descr.method == "POST";
  if (posts && !has_header(descr.headers, "content-type")) f(line.assign("Content-Type:"));
}

bool same_header_lines(const curl_slist* list, const RoundSpec& descr, std::string& line) {
  bool same = true;
  for_each_header_line(descr, line, [&](const std::string& l) {
    if (!same) return;
    if (!list || l != list->data) {
      same = false;
      return;
    }
    list = list->next;
  });
  return same && !list;
}

curl_slist* header_lines(const RoundSpec& descr, std::string& line, bool& ok) {
  curl_slist* list = nullptr;
  for_each_header_line(descr, line, [&](const std::string& l) {
    if (!ok) return;
    curl_slist* next = curl_slist_append(list, l.c_str());
    if (!next) {
      ok = false;
      return;
    }
    list = next;
  });
  if (!ok && list) {
    curl_slist_free_all(list);
    list = nullptr;
  }
  return list;
}

}  // namespace

EasyHandle::~EasyHandle() {
  if (curl) curl_easy_cleanup(curl);
  if (header_list) curl_slist_free_all(header_list);
  if (url) curl_url_cleanup(url);
}

CURLU* EasyHandle::parsed_url(const std::string& text) {
  if (url && url_text == text) return url;
  url_text.clear();
  if (!url) url = curl_url();
  if (!url) return nullptr;
  // The flags curl parses CURLOPT_URL with, so that both read it alike.
  constexpr unsigned kAsCurlParses = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), kAsCurlParses) != CURLUE_OK) return nullptr;
  url_text = text;
  return url;
}

Transfer::~Transfer() = default;

CURLcode Transfer::set_constant_options(CURL* curl, const SocketHooks& sockets) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_OPENSOCKETFUNCTION, sockets.open);
  set(CURLOPT_CLOSESOCKETFUNCTION, sockets.close);
#ifdef _WIN32
  // Schannel fails a certificate whose revocation it cannot check (an
  // inspecting proxy, an unreachable revocation server): best effort still
  // fails a certificate known to be revoked.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  return rc;
}

void Transfer::mark_dirty() {
  if (dirty || !dirty_sink) return;
  dirty_sink->push_back(shared_from_this());
  dirty = true;
}

std::optional<Failure> Transfer::configure(RoundSpec&& next, const SocketHooks& sockets) {
  if (!easy) {
    try {
      easy = std::make_unique<EasyHandle>();
    } catch (...) {
      return Failure{FailureKind::Network, "cannot create a curl handle"};
    }
  }
  if (!easy->curl) {
    easy->curl = curl_easy_init();
    if (!easy->curl) return Failure{FailureKind::Network, "cannot create a curl handle"};
    easy->configured = false;
    easy->reusable = false;
  }
  descr = std::move(next);
  error_buffer[0] = '\0';
  parser = HeadParser();
  head = ResponseHead();
  head_ready = false;
  head_status = 0;
  discarding = false;
  redirect_cut = false;
  discarded = 0;
  received = 0;
  body.clear();
  piece.reset();
  paused = false;
  done = false;
  failure.reset();

  // The header list stays with the handle while the lines stay the same.
  std::string& line = easy->header_line;
  curl_slist* old_list = nullptr;
  if (!easy->header_list || !same_header_lines(easy->header_list, descr, line)) {
    bool ok = true;
    curl_slist* list = header_lines(descr, line, ok);
    if (!ok) return Failure{FailureKind::Network, "out of memory building request headers"};
    // Freed once curl no longer points at it (below).
    old_list = std::exchange(easy->header_list, list);
  }

  OptionPlan plan;
  plan.text(CURLOPT_URL, descr.url.c_str());
  // Given only the text, curl parses it again for every transfer and prints
  // it back whole (one character at a time, about a sixth of what a request
  // costs it); given the parsed form too, it copies that. The handle keeps the
  // form of its last URL, which a runner's next poll often has again. The
  // text stays set as well: curl reports and logs the URL by it.
  plan.pointer(CURLOPT_CURLU, easy->parsed_url(descr.url));
  plan.pointer(CURLOPT_ERRORBUFFER, error_buffer);
  plan.pointer(CURLOPT_PRIVATE, this);  // how the engine finds the transfer of a finished handle
  plan.pointer(CURLOPT_HEADERDATA, this);
  plan.pointer(CURLOPT_WRITEDATA, this);
  plan.pointer(CURLOPT_OPENSOCKETDATA, sockets.data);
  plan.pointer(CURLOPT_CLOSESOCKETDATA, sockets.data);
  plan.pointer(CURLOPT_HTTPHEADER, easy->header_list);
  if (descr.receive_buffer_bytes > 0) {
    plan.number(CURLOPT_BUFFERSIZE, static_cast<long>(descr.receive_buffer_bytes));
  }
  plan.number(CURLOPT_MAXAGE_CONN, static_cast<long>(descr.max_connection_age.count()));
  // A request on a connection of its own is never re-sent by curl: its silent
  // retry is for reused connections only. Nor is that connection pooled
  // afterwards: made for one request, it would sit idle until the server
  // closed it, and then stay open on this side (curl does not notice).
  if (descr.fresh_connection) {
    plan.number(CURLOPT_FRESH_CONNECT, 1L);
    plan.number(CURLOPT_FORBID_REUSE, 1L);
  }
  if (const ProxySetting* proxy = system_proxy_for(descr.url)) {
    plan.text(CURLOPT_PROXY, proxy->proxy.c_str());
    if (!proxy->no_proxy.empty()) plan.text(CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  }
  if (!descr.user_agent.empty()) plan.text(CURLOPT_USERAGENT, descr.user_agent.c_str());
  if (descr.timeout.count() > 0) {
    plan.number(CURLOPT_TIMEOUT_MS, static_cast<long>(descr.timeout.count()));
  }
  if (descr.connect_timeout.count() > 0) {
    plan.number(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(descr.connect_timeout.count()));
  }
  if (descr.idle_timeout.count() > 0) {
    // Less than one byte per second for that long counts as stalled.
    plan.number(CURLOPT_LOW_SPEED_LIMIT, 1L);
    plan.number(CURLOPT_LOW_SPEED_TIME, static_cast<long>(descr.idle_timeout.count()));
  }
  if (descr.max_body_bytes != std::numeric_limits<std::size_t>::max()) {
    // Refuses an announced Content-Length over the cap before any of it is read.
    plan.offset(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(descr.max_body_bytes));
  }
  if (descr.url.rfind("https:", 0) == 0) {
    // Lets concurrent requests share one multiplexed connection instead of
    // racing to open several.
    plan.number(CURLOPT_PIPEWAIT, 1L);
  }
  if (descr.body) {
    plan.offset(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(descr.body->size()));
    plan.pointer(CURLOPT_POSTFIELDS, descr.body->data());
    if (descr.method != "POST") plan.text(CURLOPT_CUSTOMREQUEST, descr.method.c_str());
  } else if (descr.method == "GET") {
    plan.number(CURLOPT_HTTPGET, 1L);
  } else if (descr.method == "HEAD") {
    plan.number(CURLOPT_NOBODY, 1L);
  } else if (descr.method == "POST") {
    plan.offset(CURLOPT_POSTFIELDSIZE_LARGE, 0);
    plan.pointer(CURLOPT_POSTFIELDS, "");
  } else {
    plan.text(CURLOPT_CUSTOMREQUEST, descr.method.c_str());
  }

  const bool all = !plan.same_options_as(*easy);
  CURLcode rc = CURLE_OK;
  if (all) {
    if (easy->configured) curl_easy_reset(easy->curl);
    easy->configured = true;
    rc = set_constant_options(easy->curl, sockets);
  }
  // Until the round ends cleanly (Engine::detach), and whatever happens here.
  easy->reusable = false;
  if (rc == CURLE_OK) rc = plan.apply(*easy, all);
  if (old_list) curl_slist_free_all(old_list);
  if (rc != CURLE_OK) {
    // The handle's options are now partly unknown: the next round resets it.
    curl_easy_setopt(easy->curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(std::exchange(easy->header_list, nullptr));
    Failure f = failure_from_curl(rc, nullptr);
    f.kind = FailureKind::InvalidRequest;
    return f;
  }
  easy->reusable = true;
  return std::nullopt;
}

void Transfer::note_proxy_refusal(CURL* handle) {
  long connect_code = 0;
  long offered = 0;
  proxy_sign_in = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
      connect_code == 407 &&
      curl_easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK)
    proxy_sign_in = offered != 0 ? offered : kSignInUnknown;
}

void Transfer::finish(CURLcode code) {
  done = true;
  if (failure) return;  // set by a callback (the body cap)
  if (code == CURLE_OK) {
    if (!head_ready) failure = Failure{FailureKind::Network, "the server sent no response head"};
    return;
  }
  if (code == CURLE_WRITE_ERROR && redirect_cut) return;
  failure = failure_from_curl(code, error_buffer);
  // A proxy that wants Windows sign-in refuses the tunnel with 407, which
  // curl names by its number alone; nothing here signs in for the user.
  // A scheme curl cannot do here (NTLM where the system has no NTLM
  // package) is left out of what it says was offered.
  const long windows = static_cast<long>(CURLAUTH_NTLM | CURLAUTH_NEGOTIATE);
  const bool unknown = proxy_sign_in == kSignInUnknown;
  if (unknown || (proxy_sign_in & windows) != 0) {
    const std::string what =
        unknown ? "a sign-in"
        : (proxy_sign_in & static_cast<long>(CURLAUTH_NEGOTIATE)) != 0 ? "Windows sign-in (Negotiate)"
                                                                        : "Windows sign-in (NTLM)";
    failure->message = fmt::format(
        "the proxy asks for {}, which korvel does not do; have the proxy let korvel's hosts "
        "through, or name a proxy without sign-in in HTTPS_PROXY ({})",
        what, failure->message);
  }
  if (!head_ready && is_head_too_large(code, error_buffer)) {
    failure->message = fmt::format(
        "the server's reply headers are too large (over {} KiB in one line or {} KiB in all)",
        kMaxHeaderLineKiB, kMaxHeadKiB);
  }
  if (failure->kind == FailureKind::BodyTooLarge) {
    failure->message =
        fmt::format("response body is larger than the limit of {} bytes", descr.max_body_bytes);
  }
}

void Transfer::head_complete() {
  head.status = parser.status();
  head_status = head.status;
  head.headers = parser.take_headers();
  // The round's URL is read again by nothing but the head.
  head.url = std::move(descr.url);
  head_ready = true;
  if (descr.may_follow && is_redirect_status(head.status) && head.find("location")) {
    discarding = true;
  }
  mark_dirty();
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  try {
    if (t->parser.feed(std::string_view(data, len)) == HeadParser::Step::Complete) {
      t->head_complete();
    }
    return len;
  } catch (const std::exception& e) {
    t->failure = Failure{FailureKind::Network, fmt::format("reading response head: {}", e.what())};
  } catch (...) {
    t->failure = Failure{FailureKind::Network, "reading response head failed"};
  }
  return 0;  // makes curl fail the transfer
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (len == 0) return 0;
  try {
    if (t->discarding) {
      t->discarded += len;
      if (t->discarded <= kMaxDiscardedBytes) return len;
      t->redirect_cut = true;
      return 0;
    }
    if (len > t->descr.max_body_bytes - t->received) {
      t->failure = Failure{FailureKind::BodyTooLarge,
                           fmt::format("response body is larger than the limit of {} bytes",
                                       t->descr.max_body_bytes)};
      return 0;
    }
    if (t->streaming) {
      // One piece waits for the reader at most; curl keeps the next one until
      // the reader has taken this (it re-delivers it after the resume).
      if (t->piece) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->piece.emplace(data, len);
      t->mark_dirty();
    } else {
      t->body.append(data, len);
    }
    t->received += len;
    return len;
  } catch (const std::exception& e) {
    t->failure = Failure{FailureKind::Network, fmt::format("reading response body: {}", e.what())};
  } catch (...) {
    t->failure = Failure{FailureKind::Network, "reading response body failed"};
  }
  return 0;
}

}  // namespace korvel::platform::http::detail
