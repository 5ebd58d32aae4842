/*
 * Walks one JSON text by moving a single byte index forward and turns it into values, checks or
 * faults. The scalar readers expect the index on the value's first byte, so callers run peek()
 * first. A container goes through enter, then next_element, or next_key and colon, before each
 * value, then end_array or end_object, then leave. read_any drives these calls recursively and
 * feeds a sink; skip_value keeps its own stack of brackets and spends no nesting budget. Faults
 * take their place from the index, so taking a byte before or after testing it decides which
 * column is named.
 */
#include "util/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace korvel::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast part of a string scan: '"', '\\' and controls.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
// Indexed through unsigned char, since a plain char may be negative from 0x80 up. Those bytes do
// not stop the scan; scan_string checks them as UTF-8 at the closing quote.
constexpr StopTable kStop;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(std::string& out, std::uint32_t c) { util::append_utf8(out, c); }

// Tests the top bit of eight bytes at once, then the last few one by one. The memcpy lets the load
// start at an unaligned address.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if (static_cast<unsigned char>(*p) & 0x80) return false;
    ++p;
    --n;
  }
  return true;
}

}  // namespace

Position position_at(std::string_view text, std::size_t consumed) {
  std::size_t i = std::min(consumed, text.size());
  std::string_view before = text.substr(0, i);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  Position p;
  p.line = 1 + static_cast<std::size_t>(
                   std::count(before.begin(), before.begin() + start_of_line, '\n'));
  p.column = i - start_of_line;
  return p;
}

Reader::Reader(std::string_view text, int depth_budget) : text_(text), depth_(depth_budget) {}

Position Reader::peek_position() const {
  // Counts the next byte as if it were taken; the clamp leaves the last byte named at the end of
  // the text.
  return position_at(text_, std::min(text_.size(), index_ + 1));
}

Error Reader::error(std::string_view message) const {
  Position p = position();
  // Kept so that is_positioned can recognise this error when it comes back through place().
  last_positioned_ = fmt::format("{} at line {} column {}", message, p.line, p.column);
  return Error(last_positioned_);
}

Error Reader::peek_error(std::string_view message) const {
  Position p = peek_position();
  last_positioned_ = fmt::format("{} at line {} column {}", message, p.line, p.column);
  return Error(last_positioned_);
}

bool Reader::is_positioned(const Error& e) const {
  // Compares by text and knows only the latest fault, so an error placed earlier is no longer
  // recognised once another has been built.
  return !last_positioned_.empty() && e.message() == last_positioned_;
}

Error Reader::place(Error e) const {
  if (is_positioned(e)) return e;
  const auto& chain = e.chain();
  Error placed = error(chain.empty() ? std::string_view() : std::string_view(chain.front()));
  if (chain.size() <= 1) return placed;
  // Keep the causes under the placed message.
  Error rebuilt(chain.back());
  // Rebuilds from the innermost cause outwards, leaving out entry 0, which the placed message
  // replaces. For a chain a, b, c it starts from c, wraps it in b, and then in the placed a.
  for (std::size_t i = chain.size() - 1; i-- > 1;) rebuilt = std::move(rebuilt).context(chain[i]);
  return std::move(rebuilt).context(placed.message());
}

std::optional<char> Reader::peek() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Judges by the first byte alone: "nope" counts as kNull here and fails only in read_literal.
Peek Reader::peek_kind() {
  auto c = peek();
  if (!c) return Peek::kEnd;
  switch (*c) {
    case 'n':
      return Peek::kNull;
    case 't':
      return Peek::kTrue;
    case 'f':
      return Peek::kFalse;
    case '"':
      return Peek::kString;
    case '[':
      return Peek::kArray;
    case '{':
      return Peek::kObject;
    case '-':
      return Peek::kNumber;
    default:
      return is_digit(*c) ? Peek::kNumber : Peek::kOther;
  }
}

Status Reader::read_literal(std::string_view word) {
  ++index_;  // the first letter, which the caller peeked
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (index_ >= text_.size()) return error(msg::kEofValue);
    // The byte is taken before it is compared, so the fault names the wrong letter: "nulx" gives
    // column 4.
    char c = text_[index_++];
    if (c != word[k]) return error(msg::kExpectedIdent);
  }
  return {};
}

// ------------------------------------------------------------------ numbers

Result<Number> Reader::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return error(msg::kEofValue);
  char first = text_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // No digit may follow a leading zero. For "01" the fault names the 1, which has not been
    // taken.
    if (index_ < text_.size() && is_digit(text_[index_])) return peek_error(msg::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (index_ < text_.size() && is_digit(text_[index_])) {
      auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so the sum cannot wrap. With significand 1844674407370955161 a
      // next digit 5 still fits, as (max - 5) / 10 is that same number; a 6 lowers the quotient by
      // one and sets overflow. Later digits are then only stepped over.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return error(msg::kInvalidNumber);
  }

  // An integer beyond 64 bits is converted from its text below, as its significand is incomplete.
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    std::size_t digits = 0;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      ++digits;
    }
    if (digits == 0) {
      if (index_ < text_.size()) return peek_error(msg::kInvalidNumber);
      return peek_error(msg::kEofValue);
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return error(msg::kEofValue);
    char c = text_[index_++];
    if (!is_digit(c)) return error(msg::kInvalidNumber);
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::kUnsigned;
      n.u = significand;
      return n;
    }
    // "-0" and integers below the signed range are floating-point numbers.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // The magnitude 2^63 has its own case because it does not fit a positive int64.
    // -9223372036854775808 stays signed, while -9223372036854775809 goes on to the double
    // conversion.
    if (significand != 0 && significand <= kMinMagnitude) {
      n.kind = Number::Kind::kSigned;
      n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
      return n;
    }
    // Reached only with a minus sign and no fraction or exponent, so "-0" sets the flag and "-0.0"
    // does not.
    n.integer_zero = significand == 0;
  }

  std::string_view token = text_.substr(start, index_ - start);
  double value = 0;
  // from_chars ignores the locale and accepts the leading minus. It reports overflow and underflow
  // with the same code, which is why the text is examined again below.
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  bool out_of_range = res.ec == std::errc::result_out_of_range;
  if (!out_of_range && std::isinf(value)) out_of_range = true;
  if (out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    std::size_t p = negative ? 1 : 0;
    // The power of ten just above the first nonzero digit: the count of integer digits from there,
    // or minus the zeros that follow the point. "123e400" gives 3 + 400, which is out of range;
    // "0.001e-400" gives -2 - 400, which reads as zero.
    long long magnitude = 0;
    bool seen_nonzero = false;
    while (p < token.size() && is_digit(token[p])) {
      if (token[p] != '0') seen_nonzero = true;
      if (seen_nonzero) ++magnitude;
      ++p;
    }
    if (p < token.size() && token[p] == '.') {
      ++p;
      while (p < token.size() && is_digit(token[p])) {
        if (!seen_nonzero) {
          if (token[p] != '0') {
            seen_nonzero = true;
          } else {
            --magnitude;
          }
        }
        ++p;
      }
    }
    long long exponent = 0;
    if (p < token.size()) {
      ++p;  // e / E
      bool neg_exp = false;
      if (token[p] == '+' || token[p] == '-') neg_exp = token[p++] == '-';
      while (p < token.size()) {
        // Capped so that a very long exponent cannot overflow the accumulator; the sign of the sum
        // is all that matters here.
        exponent = std::min<long long>(exponent * 10 + (token[p] - '0'), 1'000'000'000);
        ++p;
      }
      if (neg_exp) exponent = -exponent;
    }
    if (seen_nonzero && magnitude + exponent > 0) return error(msg::kNumberOutOfRange);
    // A value too small for a double is no fault: it becomes zero and keeps its sign.
    value = negative ? -0.0 : 0.0;
  }
  n.kind = Number::Kind::kFloat;
  n.f = value;
  return n;
}

// Follows read_number's grammar with different faults at the end of the text: after "-", "1." or
// "1e" this says "invalid number" where read_number reports an early end.
Status Reader::skip_number() {
  if (text_[index_] == '-') ++index_;
  // A missing digit is taken as a NUL byte that is not there: the fault names
  // the last byte read.
  char c = index_ < text_.size() ? text_[index_++] : '\0';
  if (c == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) return peek_error(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return error(msg::kInvalidNumber);
  }
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    bool digit = false;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      digit = true;
    }
    if (!digit) return peek_error(msg::kInvalidNumber);
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    char d = index_ < text_.size() ? text_[index_++] : '\0';
    if (!is_digit(d)) return error(msg::kInvalidNumber);
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  return {};
}

// ------------------------------------------------------------------ strings

Result<std::uint16_t> Reader::hex4() {
  if (text_.size() - index_ < 4) {
    // Moves to the end so that the fault names the text's last byte.
    index_ = text_.size();
    return error(msg::kEofString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[index_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  // All four bytes are taken before a bad digit is reported, so the fault names the fourth one,
  // whichever was wrong.
  index_ += 4;
  if (!ok) return error(msg::kInvalidEscape);
  return static_cast<std::uint16_t>(v);
}

Status Reader::unicode_escape(std::string* out) {
  TRY_ASSIGN(std::uint16_t n, hex4());
  constexpr std::uint32_t kReplacement = 0xFFFD;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    if (!replace_lone_) return error(msg::kLoneLeadingSurrogate);
    if (out) append_code_point(*out, kReplacement);
    return {};
  }
  if (n < 0xD800 || n > 0xDBFF) {
    if (out) append_code_point(*out, n);
    return {};
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  if (replace_lone_) {
    // Alone: what follows it is read as it stands.
    const std::size_t after = index_;
    const bool pair_follows = [&] {
      if (text_.size() - index_ < 6 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
        return false;
      }
      return hex_value(text_[index_ + 2]) == 0xD && hex_value(text_[index_ + 3]) >= 0xC;
    }();
    if (!pair_follows) {
      index_ = after;
      if (out) append_code_point(*out, kReplacement);
      return {};
    }
  }
  if (index_ >= text_.size()) return error(msg::kEofString);
  if (text_[index_++] != '\\') return error(msg::kUnexpectedEndOfHexEscape);
  if (index_ >= text_.size()) return error(msg::kEofString);
  if (text_[index_++] != 'u') return error(msg::kUnexpectedEndOfHexEscape);
  TRY_ASSIGN(std::uint16_t n2, hex4());
  // The second half has been taken by now, so the fault names its last digit.
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(msg::kLoneLeadingSurrogate);
  if (out) {
    std::uint32_t c =
        ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) +
        0x10000;
    append_code_point(*out, c);
  }
  return {};
}

// Expects the index just past the backslash, and leaves it after the whole escape.
Status Reader::parse_escape(std::string* out) {
  if (index_ >= text_.size()) return error(msg::kEofString);
  char c = text_[index_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      return unicode_escape(out);
    default:
      return error(msg::kInvalidEscape);
  }
  if (out) out->push_back(plain);
  return {};
}

// Expects the index just past the opening quote. Plain runs are found with the stop table and
// copied in one piece, from `segment` to the next stop. For ab\ncd it appends "ab", then the line
// feed, then "cd" at the closing quote. Without escapes nothing is copied.
Result<std::string_view> Reader::scan_string(std::string* out, bool* escaped) {
  const std::size_t body = index_;
  std::size_t segment = index_;
  bool any_escape = false;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  for (;;) {
    while (index_ < size && !kStop.stop[static_cast<unsigned char>(data[index_])]) ++index_;
    if (index_ >= size) return error(msg::kEofString);
    char c = data[index_];
    if (c == '"') {
      // Escapes only produce valid UTF-8, so checking the raw bytes between
      // the quotes checks the content.
      std::string_view raw = text_.substr(body, index_ - body);
      ++index_;
      // ASCII is valid UTF-8 already, so the full check runs only when some byte has its top bit
      // set.
      if (!all_ascii(raw) && !util::is_valid_utf8(raw)) return error(msg::kInvalidUnicode);
      if (any_escape) {
        // The closing quote has already been taken, hence the -1.
        out->append(text_.substr(segment, index_ - 1 - segment));
        if (escaped) *escaped = true;
        return std::string_view(*out);
      }
      if (escaped) *escaped = false;
      return raw;
    }
    if (c == '\\') {
      if (out) {
        // Cleared at the first escape only, so that text left in a reused buffer does not end up
        // in front of this string.
        if (!any_escape) out->clear();
        out->append(text_.substr(segment, index_ - segment));
      }
      // Without `out` this stays false, and the result is the raw text with its escapes still in
      // it.
      any_escape = out != nullptr;
      ++index_;
      TRY(parse_escape(out));
      segment = index_;
      continue;
    }
    // Takes the control byte so that the fault names it.
    ++index_;
    return error(msg::kControlChar);
  }
}

Result<std::string_view> Reader::read_string(std::string& scratch) {
  ++index_;  // opening quote
  return scan_string(&scratch, nullptr);
}

Status Reader::skip_string() {
  ++index_;
  auto r = scan_string(nullptr, nullptr);
  if (!r.ok()) return std::move(r).error();
  return {};
}

// ------------------------------------------------------------ containers

Status Reader::enter() {
  // Counts down before testing and returns before the bracket is taken, so the peek position names
  // that bracket.
  if (--depth_ <= 0) return peek_error(msg::kRecursionLimit);
  ++index_;
  return {};
}

// Leaves ']' for end_array. For "[1,]" the comma is taken and the fault names the bracket. A comma
// straight after '[' is not caught here: the call returns true, and reading the element fails on
// it.
Result<bool> Reader::next_element(bool& first) {
  auto c = peek();
  if (!c) return peek_error(msg::kEofList);
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return peek_error(msg::kExpectedListCommaOrEnd);
  ++index_;
  auto d = peek();
  if (!d) return peek_error(msg::kEofValue);
  if (*d == ']') return peek_error(msg::kTrailingComma);
  return true;
}

// Has three outcomes: a name, an empty optional at '}', or a fault. The name may point into
// `scratch`, so the next call with that buffer can overwrite it.
Result<std::optional<std::string_view>> Reader::next_key(bool& first, std::string& scratch) {
  auto c = peek();
  if (!c) return peek_error(msg::kEofObject);
  if (*c == '}') return std::optional<std::string_view>();
  if (*c == ',' && !first) {
    ++index_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return peek_error(msg::kExpectedObjectCommaOrEnd);
  }
  if (!c) return peek_error(msg::kEofValue);
  if (*c == '"') {
    TRY_ASSIGN(std::string_view key, read_string(scratch));
    return std::optional<std::string_view>(key);
  }
  // Only a comma can lead here, as a '}' met first has already returned above.
  if (*c == '}') return peek_error(msg::kTrailingComma);
  return peek_error(msg::kKeyMustBeString);
}

Status Reader::colon() {
  auto c = peek();
  if (!c) return peek_error(msg::kEofObject);
  if (*c != ':') return peek_error(msg::kExpectedColon);
  ++index_;
  return {};
}

Status Reader::end_array() {
  auto c = peek();
  if (!c) return peek_error(msg::kEofList);
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    // Elements may remain when the caller wanted fewer. In "[1,2,3]" with two read, the comma is
    // taken and the fault names the 3.
    ++index_;
    auto d = peek();
    if (d && *d == ']') return peek_error(msg::kTrailingComma);
  }
  return peek_error(msg::kTrailingCharacters);
}

Status Reader::end_object() {
  auto c = peek();
  if (!c) return peek_error(msg::kEofObject);
  if (*c == '}') {
    ++index_;
    return {};
  }
  // Unlike end_array, the comma stays untaken, so the fault names the comma itself.
  if (*c == ',') return peek_error(msg::kTrailingComma);
  return peek_error(msg::kTrailingCharacters);
}

void Reader::settle_array() {
  auto c = peek();
  if (c && *c == ']') {
    ++index_;
  } else if (c && *c == ',') {
    ++index_;
    // Called only to skip the white space.
    peek();
  }
}

void Reader::settle_object() {
  auto c = peek();
  if (c && *c == '}') ++index_;
}

Status Reader::finish() {
  if (peek()) return peek_error(msg::kTrailingCharacters);
  return {};
}

// ---------------------------------------------------------------- walking

Status Reader::skip_value() {
  // A call that failed earlier may have left brackets on the stack. `enclosing` is the container
  // whose value is being read, `frames_` holds those around it, and `frame` is the one just opened
  // or resumed. In [1,{"a":2}] the '{' pushes '[', the '}' pops it, and the ']' finds the stack
  // empty and ends the walk.
  frames_.clear();
  char enclosing = 0;
  for (;;) {
    auto c = peek();
    if (!c) return peek_error(msg::kEofValue);
    char frame = 0;
    if (*c == 'n') {
      TRY(read_literal("null"));
    } else if (*c == 't') {
      TRY(read_literal("true"));
    } else if (*c == 'f') {
      TRY(read_literal("false"));
    } else if (*c == '"') {
      TRY(skip_string());
    } else if (*c == '[' || *c == '{') {
      if (enclosing) frames_.push_back(enclosing);
      enclosing = 0;
      ++index_;
      frame = *c;
    } else if (*c == '-' || is_digit(*c)) {
      TRY(skip_number());
    } else {
      return peek_error(msg::kExpectedValue);
    }

    bool accept_comma;
    if (frame) {
      // Just after an opening bracket a closing one may follow, but a comma may not.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    } else {
      return {};
    }

    // One pass can close several containers in a row, as in "]]}", before a comma leads to the
    // next value.
    for (;;) {
      auto d = peek();
      if (!d) return peek_error(frame == '[' ? msg::kEofList : msg::kEofObject);
      // What follows the comma is not looked at here, so "[1,]" fails as "expected value" on the
      // next round, and {"a":1,} fails on its missing key.
      if (*d == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
        ++index_;
        if (frames_.empty()) return {};
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd
                                       : msg::kExpectedObjectCommaOrEnd);
      }
      break;
    }

    if (frame == '{') {
      auto k = peek();
      if (!k) return peek_error(msg::kEofObject);
      if (*k != '"') return peek_error(msg::kKeyMustBeString);
      TRY(skip_string());
      auto col = peek();
      if (!col) return peek_error(msg::kEofObject);
      if (*col != ':') return peek_error(msg::kExpectedColon);
      ++index_;
    }
    enclosing = frame;
  }
}

// The sink is fed during the walk, so it may already hold parts of a value that then fails.
// Recursion goes no deeper than the budget spent in enter().
Status Reader::read_any(ValueSink* sink) {
  auto c = peek();
  if (!c) return peek_error(msg::kEofValue);
  switch (*c) {
    case 'n': {
      TRY(read_literal("null"));
      if (sink) sink->null();
      return {};
    }
    case 't': {
      TRY(read_literal("true"));
      if (sink) sink->boolean(true);
      return {};
    }
    case 'f': {
      TRY(read_literal("false"));
      if (sink) sink->boolean(false);
      return {};
    }
    case '"': {
      // Without a sink the string is still checked in full, only not unescaped.
      if (!sink) return skip_string();
      std::string scratch;
      TRY_ASSIGN(std::string_view s, read_string(scratch));
      sink->string(s);
      return {};
    }
    case '[': {
      TRY(enter());
      if (sink) sink->begin_array();
      bool first = true;
      for (;;) {
        TRY_ASSIGN(bool more, next_element(first));
        if (!more) break;
        TRY(read_any(sink));
      }
      TRY(end_array());
      // Reached only on success; a fault inside the array returns with the budget still spent.
      leave();
      if (sink) sink->end_array();
      return {};
    }
    case '{': {
      TRY(enter());
      if (sink) sink->begin_object();
      bool first = true;
      std::string scratch;
      for (;;) {
        TRY_ASSIGN(auto key, next_key(first, scratch));
        if (!key) break;
        // The name is handed over before its colon is checked, and the view may not outlive the
        // next next_key call, so a sink that needs it later must copy it.
        if (sink) sink->key(*key);
        TRY(colon());
        TRY(read_any(sink));
      }
      TRY(end_object());
      leave();
      if (sink) sink->end_object();
      return {};
    }
    default: {
      if (*c == '-' || is_digit(*c)) {
        // Converted even without a sink, which is what makes capture_value refuse 1e999 while
        // skip_value accepts it.
        TRY_ASSIGN(Number n, read_number());
        if (sink) sink->number(n);
        return {};
      }
      return peek_error(msg::kExpectedValue);
    }
  }
}

Result<std::string_view> Reader::capture_value() {
  // Skips leading white space so that `start` is the value's first byte. read_any stops right
  // after the value, so "  [1, 2] ," yields "[1, 2]", as a view into the reader's text.
  peek();
  std::size_t start = index_;
  TRY(read_any(nullptr));
  return text_.substr(start, index_ - start);
}

}  // namespace korvel::json
