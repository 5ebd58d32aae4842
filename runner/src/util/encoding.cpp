/*
 * Turns URL and base64 text into bytes, and a loosely typed URL into its escaped form. The two
 * digit lookups return -1 for a character outside their alphabet, and the decoders act on it
 * differently: percent_decode copies the text as it stands, while base64_decode gives up with
 * nullopt.
 */
#include "util/encoding.h"

namespace korvel::util {
namespace {

int percent_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two characters after the "%", so the one in "100%" or "%4" falls through
    // to the plain copy below.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = percent_hex_value(text[i + 1]);
      const int lo = percent_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string browser_url_text(std::string_view text) {
  // The cast matters where char is signed: byte 0xC3 would be negative there, pass as below 0x20
  // and be trimmed.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kOutside = "\"<>\\^`{|}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || kOutside.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    // Four letters of 6 bits fill 24 bits, the first letter highest. "Zg==" gives 25 and 32, so 25
    // * 64 + 32 = 1632; the shift by 12 lines it up, and the top byte is 102, "f".
    unsigned bits = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = base64_value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned>(v);
    }
    bits <<= 6 * pad;
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace korvel::util
