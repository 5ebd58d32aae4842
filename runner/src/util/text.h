// UTF-8 text helpers: validation, lossy decoding, cutting to a byte budget,
// Unicode White_Space trimming and the quoted form used in messages.
//
// Strings are byte strings (std::string / std::string_view) that are expected,
// but not guaranteed, to hold UTF-8. Nothing here allocates unless it returns
// a new string.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of UTF-8 decoding at `pos`. `valid` is false for an ill-formed
// sequence; `length` is then the length of its maximal subpart (at least 1),
// which is the unit the lossy decoder replaces by one U+FFFD.
struct DecodedChar {
  char32_t code_point = 0;  // kReplacementChar when !valid
  std::size_t length = 0;   // bytes consumed, 0 only at end of input
  bool valid = false;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);
// Length of the longest valid UTF-8 prefix (== text.size() when all is valid).
std::size_t valid_utf8_prefix(std::string_view text);

// Replaces every ill-formed sequence by U+FFFD, one per maximal subpart (the
// usual "replacement" policy: "\xF0\x9F\x98" gives one U+FFFD, "\xC0\xAF" two).
std::string decode_utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that is at most `max_bytes` long and ends on a
// character boundary. Nothing is appended. An ill-formed sequence counts as one
// character per maximal subpart, so invalid input is cut predictably too.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters of `text`; an ill-formed sequence counts as one
// character per maximal subpart, as decode_utf8_lossy replaces it.
std::string_view first_chars(std::string_view text, std::size_t max_chars);
// In-place form of cut_at_char_boundary.
void truncate_at_char_boundary(std::string& text, std::size_t max_bytes);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Control characters (general category Cc): U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// A copy with A-Z turned into a-z and every other byte kept, whatever the locale:
// for protocol names, header names and keywords.
std::string ascii_lower(std::string_view text);
// Equality with A-Z and a-z taken as the same and every other byte compared as it is.
bool ascii_iequals(std::string_view a, std::string_view b);

// The quoted form of a text, path or name in messages: between double quotes;
// backslash and double quote escaped by a backslash; tab, carriage return,
// line feed and NUL as \t \r \n \0; other control characters as \u{hex}
// (lower-case hex, no leading zeros, e.g. \u{1b}); bytes that are not valid
// UTF-8 as \xHH (upper-case hex). Everything else is copied as it is.
// Call it qualified (util::quoted): with a std::string argument, ADL would
// otherwise also find std::quoted.
std::string quoted(std::string_view text);
// The list form of an argument list: "[" + quoted items joined by ", " + "]".
std::string quoted_list(std::span<const std::string> items);

// Text from outside (the cloud, an agent) on its way to a person's terminal
// or the daemon's log: every control character except line feed and tab (C0,
// DEL and C1) written as \u{hex}, and bytes that are not valid UTF-8 as \xHH,
// as quoted() writes them: a reply, an e-mail address, a workspace name or
// an agent's output can then no longer move the cursor, clear the screen or
// retitle the window of whoever reads it. `--json` output does not go through
// here; JSON escapes them itself.
std::string terminal_safe(std::string_view text);
// terminal_safe for text that must stay on one line (a log line's message):
// line feed is escaped too, so a reply cannot forge a line of its own.
std::string terminal_safe_line(std::string_view text);

}  // namespace korvel::util
