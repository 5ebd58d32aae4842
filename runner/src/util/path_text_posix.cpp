/*
 * Both conversions copy the bytes unchanged, so any file name survives a round trip.
 */
#include "util/path_text.h"

namespace korvel::util {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace korvel::util
