#include "platform/http/head_parser.h"

#include <algorithm>
#include <cstddef>

namespace korvel::platform::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// How many fields the last head read on this thread had, within bounds: a
// hint for the next head's room, never a limit.
constexpr std::size_t kFewestFields = 4;
constexpr std::size_t kMostFieldsHinted = 64;
thread_local std::size_t t_last_fields = kFewestFields;

std::size_t fields_hint() { return t_last_fields; }
void remember_fields(std::size_t n) {
  t_last_fields = std::clamp(n, kFewestFields, kMostFieldsHinted);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return std::nullopt;
  std::uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = rest[i];
    if (c < '0' || c > '9') return std::nullopt;
    code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
  }
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return std::nullopt;
  return code;
}

HeadParser::Step HeadParser::feed(std::string_view line) {
  if (complete_) return Step::Ignored;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (auto code = parse_status_line(line)) {
    status_ = *code;
    headers_.clear();
    in_block_ = true;
    return Step::More;
  }
  if (line.empty()) {
    if (!in_block_) return Step::More;
    if (status_ >= 100 && status_ <= 199 && status_ != 101) {
      // An interim answer (100 Continue, 103 Early Hints): the real one follows.
      in_block_ = false;
      headers_.clear();
      return Step::More;
    }
    complete_ = true;
    remember_fields(headers_.size());
    return Step::Complete;
  }
  if (!in_block_) return Step::More;
  if (is_blank(line.front())) {
    // Obsolete line folding continues the previous field's value.
    if (!headers_.empty()) {
      std::string_view more = trim_blanks(line);
      if (!more.empty()) {
        if (!headers_.back().value.empty()) headers_.back().value += ' ';
        headers_.back().value.append(more);
      }
    }
    return Step::More;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Step::More;
  // Room for the head at once rather than growing by one, two, four: as many
  // fields as the last head this thread read had (the replies of one server
  // are alike), at least a few. No more than that, as a response head may be
  // kept for long.
  if (headers_.capacity() == 0) headers_.reserve(fields_hint());
  // Both made at their size at once, the name lower-cased in place.
  Header& h = headers_.emplace_back(Header{std::string(trim_blanks(line.substr(0, colon))),
                                           std::string(trim_blanks(line.substr(colon + 1)))});
  for (char& c : h.name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Step::More;
}

}  // namespace korvel::platform::http
