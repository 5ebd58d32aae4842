// Writing JSON text: a small streaming writer for records (members in the
// order they are written) and the string escaping every writer here shares.
//
// Escaping: only '"', '\\' and the control characters below U+0020 are
// escaped: \b \t \n \f \r in their short forms, the others as \u00XX with
// lower-case hex. Everything else is written as raw UTF-8; a byte sequence that
// is not valid UTF-8 is written as U+FFFD (one per maximal invalid subpart).
//
// Numbers: integers in plain decimal; a double in its shortest round-trip form
// ("5.0", "0.1", "1e300", "1.5e-7"); a non-finite double as null.
//
// Styles: compact (no white space) or pretty (two-space indent, "key": value,
// one member or element per line, `{}` and `[]` for empty containers):
//   {
//     "a": 1,
//     "b": [
//       true
//     ]
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel::json {

enum class Style { kCompact, kPretty };

// Appends `s` as a JSON string (with its quotes) to `out`.
void append_escaped(std::string& out, std::string_view s);
// Appends the shortest round-trip text of `v` (null when not finite).
void append_double(std::string& out, double v);

// JSON text on its way to a person's terminal: DEL and the C1 controls
// (U+0080..U+009F), which the writers here and nlohmann leave raw, written as
// \u007f … \u009f. In JSON text such characters stand only inside strings,
// so the value read back is the same; a C1 CSI can no longer reach the
// terminal. `text` must be valid UTF-8, as every writer's output is.
std::string terminal_safe_json(std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::kCompact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's name (inside an object); its value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void signed_integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  void string(std::string_view v);
  // A value that is already JSON text (compact); written as given.
  void raw(std::string_view json_text);

  // key(name) then the value through write_json.
  template <typename T>
  void member(std::string_view name, const T& value);
  // Leaves the member out when `value` is none.
  template <typename T>
  void member_if(std::string_view name, const std::optional<T>& value);

  Style style() const { return style_; }
  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();
  void open_frame(bool object);

  std::string& out_;
  Style style_;
  struct Frame {
    bool object = false;
    bool empty = true;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// ------------------------------------------------------------ value writers
// Found by argument-dependent lookup like decode_json; a record's writer is
//   void write_json(json::Writer& w, const TokenUsage& v) {
//     w.begin_object();
//     w.member("input", v.input);
//     …
//     w.end_object();
//   }

struct Null;
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, double v) { w.floating(v); }
inline void write_json(Writer& w, std::string_view v) { w.string(v); }
inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, const char* v) { w.string(v); }
inline void write_json(Writer& w, std::nullptr_t) { w.null(); }
void write_json(Writer& w, const Null&);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void write_json(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.signed_integer(v);
  } else {
    w.unsigned_integer(v);
  }
}

// None is written as null (use member_if to leave the member out instead).
template <typename T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <typename T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

template <typename T, typename C>
void write_json(Writer& w, const std::map<std::string, T, C>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}

template <typename T>
void Writer::member(std::string_view name, const T& value) {
  key(name);
  write_json(*this, value);
}

template <typename T>
void Writer::member_if(std::string_view name, const std::optional<T>& value) {
  if (value) member(name, *value);
}

// The whole text of one value.
template <typename T>
std::string to_json(const T& value, Style style = Style::kCompact) {
  std::string out;
  Writer w(out, style);
  write_json(w, value);
  return out;
}

}  // namespace korvel::json
