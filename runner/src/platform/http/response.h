// What came back: the response head, and (for Client::send) the whole body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace korvel::platform::http {

struct ResponseHead {
  std::uint16_t status = 0;
  // In received order; names lower-case, values as received (bytes, trimmed of
  // surrounding blanks). A repeated name appears once per value.
  std::vector<Header> headers;
  // The URL that gave this response (differs from the request's after redirects).
  std::string url;

  bool is_success() const { return status >= 200 && status <= 299; }
  // First value of header `name` (any letter case), or null.
  const std::string* find(std::string_view name) const;
  // Every value of header `name`, in received order.
  std::vector<std::string_view> find_all(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;

  std::uint16_t status() const { return head.status; }
};

}  // namespace korvel::platform::http
