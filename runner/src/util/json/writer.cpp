/*
 * Appends JSON text straight to a string the caller owns, which must outlive the Writer. Each
 * value first passes through before_value, which places the comma and line break, using one stack
 * frame per open container and a flag that says a key was just written. Calls must be balanced,
 * and each key followed by one value; asserts catch some misuse, in debug builds.
 */
#include "util/json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "util/json/decoder.h"
#include "util/json/float_text.h"
#include "util/text.h"

namespace korvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes the fast path copies as they are: printable ASCII other than '"', '\\'.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // The range takes in 0x7F, so DEL is copied raw here and is left to terminal_safe_json.
    for (int i = 0x20; i < 0x80; ++i) plain[i] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr PlainTable kPlain;

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    // Valid characters are copied whole and a bad sequence becomes U+FFFD. Decoding resumes after
    // the length reported for it.
    if (c >= 0x80) {
      util::DecodedChar d = util::decode_utf8_at(s, i);
      if (d.valid) {
        out.append(s.data() + i, d.length);
      } else {
        out.append("\xEF\xBF\xBD");
      }
      // A length of zero still moves on by one byte, or the loop would never end.
      i += d.length == 0 ? 1 : d.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string terminal_safe_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x100 lies above any byte value and means there is nothing to escape.
    unsigned code = 0x100;
    if (c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out.push_back(text[i]);
      continue;
    }
    out.append("\\u00");
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
  }
  return out;
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  out.append(shortest_float_text(v));
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::open_frame(bool object) {
  // Room for a few levels at once, rather than growing by one, two, four on
  // the way in.
  if (stack_.capacity() == 0) stack_.reserve(4);
  stack_.push_back({object, true});
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // The depth is the current stack size. That is why a container's own line is indented before
  // open_frame pushes, and its closing bracket after the pop.
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indent for this member, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object);
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (style_ == Style::kPretty) newline_indent();
  append_escaped(out_, name);
  out_.append(style_ == Style::kPretty ? ": " : ":");
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_frame(true);
}

void Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object);
  // Copied, because pop_back destroys the frame and its empty flag is still needed: an empty
  // container closes on the same line.
  Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::kPretty && !f.empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_frame(false);
}

void Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::kPretty && !f.empty) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator, so
  // the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::floating(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  // The text is neither checked nor indented again, even in pretty style.
  out_.append(json_text);
}

void write_json(Writer& w, const Null&) { w.null(); }

}  // namespace korvel::json
