// One exchange's easy handle: its per-round options and the two data callbacks.
// The callbacks run inside curl; they only record, never call curl, and never let
// an exception out.
#include <fmt/format.h>

#include <limits>

#include "platform/http/curl_failure.h"
#include "platform/http/engine.h"
#include "platform/http/redirect.h"
#include "util/text.h"

namespace korvel::platform::http::detail {
namespace {

// A redirect's body is read to keep the connection reusable, but only this much.
constexpr std::size_t kMaxDiscardedBytes = 64 * 1024;

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (util::ascii_iequals(h.name, name)) return true;
  }
  return false;
}

curl_slist* append(curl_slist* list, const std::string& line, bool& ok) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) {
    ok = false;
    return list;
  }
  return next;
}

}  // namespace

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::mark_dirty() {
  if (dirty || !dirty_sink) return;
  dirty_sink->push_back(shared_from_this());
  dirty = true;
}

std::optional<Failure> Transfer::configure(RoundSpec next) {
  if (easy) {
    curl_easy_reset(easy);
  } else {
    easy = curl_easy_init();
    if (!easy) return Failure{FailureKind::Network, "cannot create a curl handle"};
  }
  if (header_list) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
  descr = std::move(next);
  error_buffer[0] = '\0';
  parser = HeadParser();
  head = ResponseHead();
  head_ready = false;
  discarding = false;
  redirect_cut = false;
  discarded = 0;
  received = 0;
  body.clear();
  pieces.clear();
  paused = false;
  done = false;
  failure.reset();

  bool ok = true;
  for (const Header& h : descr.headers) {
    // "Name:" would make curl drop the header; "Name;" sends it with an empty value.
    header_list = append(header_list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value, ok);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  if (!has_header(descr.headers, "expect")) header_list = append(header_list, "Expect:", ok);
  // curl labels every POST body as a form unless told otherwise; send no type
  // the caller did not ask for.
  bool posts = descr.body.has_value() || descr.method == "POST";
  if (posts && !has_header(descr.headers, "content-type")) {
    header_list = append(header_list, "Content-Type:", ok);
  }
  if (!ok) return Failure{FailureKind::Network, "out of memory building request headers"};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_URL, descr.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HTTPHEADER, header_list);
  if (descr.receive_buffer_bytes > 0) {
    set(CURLOPT_BUFFERSIZE, static_cast<long>(descr.receive_buffer_bytes));
  }
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(descr.max_connection_age.count()));
  // A request on a connection of its own is never re-sent by curl: its silent
  // retry is for reused connections only.
  if (descr.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);
  if (!descr.user_agent.empty()) set(CURLOPT_USERAGENT, descr.user_agent.c_str());
  if (descr.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(descr.timeout.count()));
  if (descr.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(descr.connect_timeout.count()));
  }
  if (descr.idle_timeout.count() > 0) {
    // Less than one byte per second for that long counts as stalled.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(descr.idle_timeout.count()));
  }
  if (descr.max_body_bytes != std::numeric_limits<std::size_t>::max()) {
    // Refuses an announced Content-Length over the cap before any of it is read.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(descr.max_body_bytes));
  }
  if (descr.url.rfind("https:", 0) == 0) {
    // Lets concurrent requests share one multiplexed connection instead of
    // racing to open several.
    set(CURLOPT_PIPEWAIT, 1L);
  }

  if (descr.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(descr.body->size()));
    set(CURLOPT_POSTFIELDS, descr.body->data());
    if (descr.method != "POST") set(CURLOPT_CUSTOMREQUEST, descr.method.c_str());
  } else if (descr.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (descr.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (descr.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_CUSTOMREQUEST, descr.method.c_str());
  }
  if (rc != CURLE_OK) {
    Failure f = failure_from_curl(rc, nullptr);
    f.kind = FailureKind::InvalidRequest;
    return f;
  }
  return std::nullopt;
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
  if (failure->kind == FailureKind::BodyTooLarge) {
    failure->message =
        fmt::format("response body is larger than the limit of {} bytes", descr.max_body_bytes);
  }
}

void Transfer::head_complete() {
  head.status = parser.status();
  head.headers = parser.take_headers();
  head.url = descr.url;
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
      if (!t->pieces.empty()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->pieces.emplace_back(data, len);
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
