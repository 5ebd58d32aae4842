#include "util/path_text.h"
#include "util/text.h"

namespace korvel::util {

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  // Encoded by hand: the library's own conversion throws on an unpaired
  // surrogate, which a Windows file name may hold.
  const std::wstring& wide = path.native();
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = static_cast<char16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacementChar;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace korvel::util
