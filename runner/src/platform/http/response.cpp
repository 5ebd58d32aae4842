/*
 * Finds response headers by scanning the list in received order, ignoring letter case.
 */
#include "platform/http/response.h"

#include "util/text.h"

namespace korvel::platform::http {

// The pointer leads into `headers`, as do find_all's views, so changing that list can invalidate
// them.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (util::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string_view> ResponseHead::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (util::ascii_iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

}  // namespace korvel::platform::http
