// A small built-in front end, served until the generated asset table is part
// of the build: one page whose text and background the display tests check.
#pragma once

#include "desktop/frontend/context/application_context.h"

namespace korvel::desktop {

// Looks a request path up with the same fallbacks as the generated table:
// the path's key, then ".html", then "/index.html" below it, then "/index.html".
AssetLookup builtin_assets();

// The request path's key: percent-decoded, a trailing "/" dropped, empty for
// the root ("index.html"), segments split at "/" and "\" without empty and "."
// segments, "/" in front.
std::string asset_key(std::string_view path);

// The content type by the path's extension (and an HTML sniff of the bytes).
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace korvel::desktop
