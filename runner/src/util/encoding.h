// Byte encodings met in URLs and in the messages of the desktop's pages: one
// decoder each, so every reader agrees on what a malformed text means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::util {

// "%XX" (either letter case) is the byte XX; a "%" without two hex digits after
// it stays as it is, as a browser keeps it. The result is bytes, not checked
// for UTF-8.
std::string percent_decode(std::string_view text);

// A URL as a browser takes it from a person or another program: leading and
// trailing spaces and control characters dropped, tabs and line breaks
// removed, and every other byte outside the URL grammar (controls, space,
// bytes of non-ASCII characters, and " < > \ ^ ` { | }) percent-encoded.
// "%" and the grammar's delimiters stay as they are, so escapes already in the
// text keep their meaning.
std::string browser_url_text(std::string_view text);

// Base64 of RFC 4648's standard alphabet, with its "=" padding: nothing else
// is accepted (no line breaks, no URL-safe letters, no missing or inner
// padding), so a text that was cut or mangled is refused rather than decoded
// to some other bytes. The empty text is the empty string.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvel::util
