/*
 * Decodes, validates, cuts, trims, splits and escapes UTF-8 text that may be ill-formed. The
 * scanning loops call decode_utf8_at at a position and advance by the length it reports, which is
 * at least 1 inside the text, so bad bytes cannot stall them. The functions that return
 * string_view hand back parts of the caller's buffer, which must outlive the result. No state is
 * kept between calls.
 */
#include "util/text.h"

#include <fmt/format.h>

#include <iterator>

namespace korvel::util {

// On failure the length covers only the bytes accepted before the one that broke the sequence: E2
// 82 41 gives length 2, and 41 is then decoded on its own. Length 0 comes back only at or past the
// end.
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {0, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  // The well-formed sequences: the allowed range of the second byte depends on
  // the lead byte (this excludes overlong forms, surrogates and values past
  // U+10FFFF); later bytes are plain continuation bytes.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so one byte is consumed.
    return {kReplacementChar, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= text.size()) return {kReplacementChar, len, false};
    const unsigned char b = byte(pos + len);
    if (b < lo || b > hi) return {kReplacementChar, len, false};
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

// The caller must pass a valid code point that is no surrogate, as nothing is checked here. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A sequence cut off by the end of the text counts as ill-formed, so 41 E2 82 gives 1.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case; skip them without the full decoder.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    DecodedChar d = decode_utf8_at(text, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return pos;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::size_t pos = valid_utf8_prefix(bytes);
  if (pos == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, pos));
  // Only a starting size: a replacement takes three bytes and may stand for a single bad one, so
  // the string can still grow.
  out.reserve(bytes.size() + 8);
  while (pos < bytes.size()) {
    DecodedChar d = decode_utf8_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      // One U+FFFD replaces the whole failed run, so E2 82 41 becomes U+FFFD and "A".
      append_utf8(out, kReplacementChar);
    }
    pos += d.length;
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t pos = 0;
  while (pos < max_bytes) {
    std::size_t len = decode_utf8_at(text, pos).length;
    // With 61 E2 82 AC and a limit of 3, the second character would end at 4, so only the 61 is
    // kept.
    if (pos + len > max_bytes) break;
    pos += len;
  }
  return text.substr(0, pos);
}

void truncate_at_char_boundary(std::string& text, std::size_t max_bytes) {
  // The cut is a prefix of the text, so its size is all that is needed and resize never grows the
  // string.
  text.resize(cut_at_char_boundary(text, max_bytes).size());
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Nothing from 0x21 to 0x84 is white space, so ordinary ASCII text leaves before the switch.
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8_at(text, pos);
    // Ill-formed bytes end the trim and stay in the result.
    if (!d.valid || !is_white_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Step back one character at a time. Every byte that is not a continuation
  // byte starts a unit of the forward decoding, so backing over at most three
  // continuation bytes finds the start of the last character.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    DecodedChar d = decode_utf8_at(text, start);
    // The decoded character must end exactly at end. In 20 80 the step back lands on the space,
    // whose length 1 does not reach 2, so the stray byte and the space before it are kept.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Bytes of multi-byte characters lie outside 'A' to 'Z', so non-ASCII text passes through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Runs of white space produce no empty words, and blank text gives an empty vector. Ill-formed
// bytes count as part of a word.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8_at(text, pos);
    const bool space = d.valid && is_white_space(d.code_point);
    if (space && in_word) {
      out.push_back(text.substr(start, pos - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += d.length;
  }
  // A word that runs to the end has no white space after it to close it in the loop.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

// A backslash in the text is doubled, so it cannot be mistaken for the start of an escape written
// here.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8_at(text, pos);
    if (!d.valid) {
      for (std::size_t i = 0; i < d.length; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                       static_cast<unsigned char>(text[pos + i]));
      }
    } else {
      switch (d.code_point) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (is_control(d.code_point)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                           static_cast<std::uint32_t>(d.code_point));
          } else {
            out.append(text.substr(pos, d.length));
          }
      }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += util::quoted(items[i]);
  }
  out += ']';
  return out;
}

// Counts code points, not what a reader sees as one character: a letter and a combining accent use
// up two. An ill-formed run counts as one.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_utf8_at(text, pos).length;
  }
  return text.substr(0, pos);
}

namespace {

// Unlike quoted, this leaves backslashes single, so an escape in the output can look the same as
// text that already held those characters.
std::string escape_for_terminal(std::string_view text, bool keep_line_feed) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8_at(text, pos);
    if (!d.valid) {
      // A lone 0x9B byte is CSI to a terminal that is not in UTF-8 mode.
      for (std::size_t i = 0; i < d.length; ++i)
        fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                       static_cast<unsigned char>(text[pos + i]));
    } else if ((d.code_point != '\n' || !keep_line_feed) && d.code_point != '\t' &&
               is_control(d.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(d.code_point));
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return escape_for_terminal(text, true); }

std::string terminal_safe_line(std::string_view text) { return escape_for_terminal(text, false); }

}  // namespace korvel::util
