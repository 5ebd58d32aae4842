// What a caller asks the HTTP client to send.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_namespace.h"

namespace korvel::platform::http {

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};

// Deliberately not an aggregate: g++ 12 miscompiles aggregate temporaries built
// inside a co_await expression (`co_await client.send({...})` frees a string it
// does not own). Build requests with the constructor and the setters below.
struct Request {
  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
  static Request get(std::string url) { return Request("GET", std::move(url)); }

  std::string method = "GET";
  std::string url;
  // Sent in this order; a name may repeat. Names and values are checked before
  // anything is sent (a line break in a value fails the request).
  std::vector<Header> headers;
  std::optional<std::string> body;

  // Per-request overrides of the client's settings (ClientOptions).
  std::optional<std::chrono::milliseconds> timeout;          // 0 = none
  std::optional<std::chrono::milliseconds> connect_timeout;  // 0 = curl's own
  std::optional<std::chrono::seconds> idle_timeout;          // 0 = none
  std::optional<int> max_redirects;                          // 0 = follow none
  std::optional<std::size_t> max_body_bytes;
  // Sends on a new connection instead of a pooled one (every redirect hop too).
  // curl re-sends a request by itself when a reused connection turns out to be
  // dead after the request went out; a request that must not reach the server
  // twice (a token refresh, a creation) asks for this so there is no such retry.
  bool fresh_connection = false;
  // The bytes curl reads from the connection at a time, when not its default
  // (16 KiB). Each request in flight holds one such buffer: a reply held open
  // for long and usually small asks for less.
  std::optional<std::size_t> receive_buffer_bytes;

  Request& header(std::string name, std::string value) {
    // Room for a request's few headers at once rather than growing by one,
    // two, four.
    if (headers.capacity() == 0) headers.reserve(4);
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Request& with_body(std::string b) {
    body = std::move(b);
    return *this;
  }
  Request& with_timeout(std::chrono::milliseconds d) {
    timeout = d;
    return *this;
  }
  Request& with_connect_timeout(std::chrono::milliseconds d) {
    connect_timeout = d;
    return *this;
  }
  Request& with_idle_timeout(std::chrono::seconds d) {
    idle_timeout = d;
    return *this;
  }
  Request& with_max_redirects(int n) {
    max_redirects = n;
    return *this;
  }
  Request& with_max_body_bytes(std::size_t n) {
    max_body_bytes = n;
    return *this;
  }
  Request& with_fresh_connection() {
    fresh_connection = true;
    return *this;
  }
  Request& with_receive_buffer(std::size_t bytes) {
    receive_buffer_bytes = bytes;
    return *this;
  }
};

}  // namespace korvel::platform::http
