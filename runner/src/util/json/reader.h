// The strict pull reader: walks one JSON text (a byte string, not copied) token
// by token, with byte positions, a nesting limit and the reader's own fault
// messages.
//
// Positions. Faults end with " at line L column C". Lines count from 1; the
// column counts bytes of the line from 1, so column C names the C-th byte. Two
// positions exist at any moment:
//   - the consumed position: the last byte the reader has taken (column 0 when
//     nothing of the line has been taken yet);
//   - the peek position: the next byte, or the last byte at the end of the text.
// Each primitive below says which one its faults name. Faults at an unexpected
// character name that character; a text that ends too early names its last
// byte; value faults (wrong type, wrong value) name the last consumed byte.
//
// Numbers are kept in three kinds: an unsigned 64-bit integer (no sign, no
// fraction, no exponent, fits), a signed 64-bit integer (negative, fits), and
// a double for everything else (a fraction, an exponent, "-0", or an integer
// too large for 64 bits). So an integer member can refuse 1e2 and 30.0.
//
// Strings are checked fully: escapes, control characters, surrogate pairs in
// \u escapes and the UTF-8 of the raw bytes, also in values that are skipped.
// A reader of another program's messages may take a lone surrogate escape
// (which the JSON grammar allows) as U+FFFD instead (replace_lone_surrogates):
// one such string must not make a whole reply unreadable.
//
// Nesting: at most 127 arrays/objects may be open at once (kDefaultDepth is the
// budget of 128 that the 128th opening exhausts: "recursion limit exceeded").
// `skip_value` is not limited, as skipped members may nest deeper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvel::json {

// The reader's fault texts (without the position).
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes from 1; 0 = before the first byte of the line
  bool operator==(const Position&) const = default;
};

// Line and column of the byte count `consumed` (the column names the byte at
// index consumed - 1 of its line).
Position position_at(std::string_view text, std::size_t consumed);

// A JSON number in one of the three kinds described above.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned (always negative)
  double f = 0;         // kFloat
  // kFloat read from the literal "-0": zero written with a sign, which the
  // integer readers take as 0 (it is no negative number).
  bool integer_zero = false;
};

// Receives the parts of one value as Reader::read_any walks it.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void number(const Number& n) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // The member's name; its value follows.
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
};

// The kind of value that starts at the next byte.
enum class Peek { kEnd, kNull, kTrue, kFalse, kNumber, kString, kArray, kObject, kOther };

class Reader {
 public:
  static constexpr int kDefaultDepth = 128;

  explicit Reader(std::string_view text, int depth_budget = kDefaultDepth);

  std::string_view text() const { return text_; }
  // Bytes consumed so far.
  std::size_t offset() const { return index_; }
  // Moves back (or forward) to a byte offset saved earlier; used to look ahead.
  void rewind(std::size_t offset) { index_ = offset; }

  Position position() const { return position_at(text_, index_); }
  Position peek_position() const;

  // A fault at the consumed / the peek position: "<message> at line L column C".
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  // True when `e` is the last error this reader positioned (it already carries
  // its place); see Decoder for how unplaced errors get theirs.
  bool is_positioned(const Error& e) const;
  // Gives an error without a place the consumed position.
  Error place(Error e) const;

  // Skips white space (space, tab, line feed, carriage return); returns the
  // next byte without taking it, or nullopt at the end of the text.
  std::optional<char> peek();
  // What kind of value starts at the next byte (after white space).
  Peek peek_kind();
  // Takes one byte (the one `peek` returned).
  void bump() { ++index_; }

  // --- scalars: call with the reader at the value's first byte (after peek) ---
  // Reads `null`, `true` or `false` (the whole word; faults "expected ident",
  // "EOF while parsing a value" at the consumed position).
  Status read_literal(std::string_view word);
  // Reads a number starting with '-' or a digit.
  Result<Number> read_number();
  // Reads a string starting at '"'. The unescaped content is returned; it points
  // into the text when the string has no escapes, else into `scratch`.
  Result<std::string_view> read_string(std::string& scratch);

  // --- arrays and objects ---
  // Opens an array/object at '[' / '{' (the next byte): checks the nesting
  // budget ("recursion limit exceeded" at the peek position) and takes the byte.
  Status enter();
  // Gives the nesting budget back once the container is done.
  void leave() { ++depth_; }
  // Whether another element follows in an open array; `first` is true before
  // the first element and is cleared. Stops before the element and before ']'.
  Result<bool> next_element(bool& first);
  // The next member name of an open object, or nullopt at '}' (not taken).
  // Stops after the name's closing quote, before ':'.
  Result<std::optional<std::string_view>> next_key(bool& first, std::string& scratch);
  // Takes the ':' after a member name.
  Status colon();
  // Closes an array whose elements were all read: takes ']' or fails with
  // "trailing characters" / "trailing comma" / "EOF while parsing a list".
  Status end_array();
  // Closes an object whose members were all read: takes '}' or fails.
  Status end_object();
  // After a fault inside an open array/object: skips white space and takes the
  // closing bracket (or, for an array, a comma and white space) if it is next,
  // which moves the consumed position the way the fault is reported.
  void settle_array();
  void settle_object();

  // After the whole value: only white space may follow ("trailing characters").
  Status finish();

  // Reads over one value without building it: checks it is well-formed at any
  // depth (numbers are checked for form only, not range).
  Status skip_value();
  // Reads one value as a buffered copy would: well-formed, numbers in range,
  // nesting within the budget. Returns the value's text (without surrounding
  // white space).
  Result<std::string_view> capture_value();
  // Reads one value the way capture_value checks it, handing its parts to
  // `sink` (which may be null).
  Status read_any(ValueSink* sink);

  int depth_budget() const { return depth_; }

  // A lone surrogate escape ("\ud83d" without its pair, or a trailing one
  // alone) reads as U+FFFD instead of failing.
  void replace_lone_surrogates(bool on) { replace_lone_ = on; }

 private:
  Status parse_escape(std::string* out);
  Status unicode_escape(std::string* out);
  Result<std::uint16_t> hex4();
  // Reads a string body after its opening quote. With `out`, an escaped string
  // is unescaped into it and `*escaped` is set; without, it is only checked.
  Result<std::string_view> scan_string(std::string* out, bool* escaped);
  Status skip_number();
  Status skip_string();

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_;
  bool replace_lone_ = false;
  mutable std::string last_positioned_;
  std::vector<char> frames_;  // skip_value's explicit stack
};

}  // namespace korvel::json
