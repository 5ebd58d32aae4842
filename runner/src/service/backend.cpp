/*
 * Turns the path into UTF-8 once, then refuses it if that conversion was not exact or the bytes
 * hold a control character.
 */
#include "service/backend.h"

#include <fmt/format.h>

#include "service/os_half.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::service {

Status check_service_exe_path(const std::filesystem::path& exe, std::string_view what) {
  const std::string text = util::path_to_utf8(exe);
  if (!detail::utf8_form_is_exact(exe, text))
    return Err(Error::format("path is not valid UTF-8: {}", util::quoted(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below.
    auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F take two bytes in UTF-8: C2 85 is refused, C2 A0 passes.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return Err(Error::format("path contains a control character; refusing to write {}: {}", what,
                               util::quoted(text)));
  }
  return {};
}

}  // namespace korvel::service
