#include "platform/http/response.h"

namespace korvel::http {

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* ResponseHead::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string_view> ResponseHead::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (header_name_equals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

}  // namespace korvel::http
