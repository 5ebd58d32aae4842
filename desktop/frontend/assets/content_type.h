// The content type the shell labels a served file with: by the file's leading
// signature bytes first, then by the path's extension.
#pragma once

#include <string_view>

namespace korvel::frontend_assets {

// `path` is the decoded request path (not necessarily the key that answered),
// `bytes` the file served. A path ending in ".svg" skips the signatures (an SVG
// file would otherwise pass for XML or HTML); a path whose extension is not
// known, or that has none, gives "text/html". Extensions compare case-sensitively.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

// Only the signature test: the type of the first signature `bytes` match, or
// empty when none does.
std::string_view sniff_content_type(std::string_view bytes);

// Only the extension table: the text after the last "." of `path` (the whole
// path when it has none).
std::string_view content_type_by_extension(std::string_view path);

}  // namespace korvel::frontend_assets
